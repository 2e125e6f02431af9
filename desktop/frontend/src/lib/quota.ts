// What a quota window and an account's state mean to the person reading them.
import type { QuotaAccount, QuotaState } from "../api/records";

export type Tone = "ok" | "warn" | "error" | "neutral";

const WINDOW_NAMES: Record<string, string> = {
  "5-hour": "5-hour",
  "7-day": "Weekly",
  weekly: "Weekly",
  month: "Monthly",
  monthly: "Monthly",
};

// "5-hour", "Weekly", "Monthly"; other labels as the provider gave them.
export function windowName(label: string): string {
  return WINDOW_NAMES[label] ?? label.charAt(0).toUpperCase() + label.slice(1);
}

// How close a window is to its limit, by the share left: red under 10 %, amber under 25 %.
export function meterTone(left: number | null): Tone {
  if (left === null || !Number.isFinite(left)) return "neutral";
  if (left < 10) return "error";
  if (left < 25) return "warn";
  return "ok";
}

export interface StateView {
  tone: Tone;
  label: string;
  // The failure or hint, shown unchanged.
  detail?: string;
}

export function stateView(state: QuotaState): StateView {
  switch (state.kind) {
    case "ok":
      return { tone: "ok", label: "Up to date" };
    case "stale":
      return { tone: "warn", label: `Updated ${Math.max(1, Math.round(state.age_secs / 60))} min ago` };
    case "loading":
      return { tone: "neutral", label: "Refreshing…" };
    case "never_fetched":
      return { tone: "neutral", label: "Not checked yet" };
    case "error":
      return { tone: "error", label: "Could not check", detail: state.reason };
    case "not_set_up":
      return { tone: "neutral", label: "Not set up", detail: state.hint };
  }
}

const PROVIDERS: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  cursor: "Cursor",
  antigravity: "Antigravity",
};
export function providerName(id: string): string {
  return PROVIDERS[id] ?? id.charAt(0).toUpperCase() + id.slice(1);
}

// The accounts the tray and overview show at a glance: the active one of each provider.
export function activeAccounts(accounts: QuotaAccount[]): QuotaAccount[] {
  return accounts.filter((a) => a.active);
}

// The words for a failed quota command (its text names the file concerned): what failed and, by
// the failure's code, the step that helps.
export function quotaFailure(code: string | undefined, text: string): string {
  if (code === "storage_failed")
    return `The quota figures could not be kept: ${text}. Check that Quillmore's data folder can be written, then try again.`;
  return `The quota figures could not be read: ${text}`;
}
