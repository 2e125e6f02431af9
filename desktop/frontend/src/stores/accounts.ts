// Saved accounts, the native Claude profile that is selected, and the status-line hook.
import { call } from "../api/client";
import type { Provider } from "../api/records";
import { resource } from "../lib/resource";
import { quota } from "./quota";

export const accounts = resource(() => call("accounts_list"));
export const claudeSelected = resource(() => call("claude_profile_selected"));
export const statusLine = resource(() => call("statusline_status"));

// After a change the lists and the quota report are read again; the change's own failure is
// the caller's to show.
function changed(): void {
  void accounts.load();
  void quota.load(false);
}

export async function addAccount(provider: Provider, alias: string): Promise<void> {
  await call("account_add", { provider, alias });
  changed();
}
export async function useAccount(provider: Provider, alias: string): Promise<void> {
  await call("account_use", { provider, alias });
  changed();
  if (provider === "claude") void claudeSelected.load();
}
export async function removeAccount(provider: Provider, alias: string): Promise<void> {
  await call("account_remove", { provider, alias });
  changed();
}
export async function installStatusLine(): Promise<void> {
  await call("statusline_install");
  await statusLine.load();
}
export async function finishedClaudeProfile(): Promise<void> {
  changed();
  await claudeSelected.load();
}
