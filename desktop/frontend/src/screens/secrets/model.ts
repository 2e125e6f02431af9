// What the secrets screen derives from the broker's records: the operations a provider's secret
// may be used for, the keyring's state in words, the time a request has left, and which
// requests arrived since the last look.
import type { PendingSecret, SecretOperation, SecretProvider } from "../../api/records";

export const PROVIDERS: { value: SecretProvider; label: string }[] = [
  { value: "github", label: "GitHub" }, { value: "stripe", label: "Stripe" }, { value: "generic", label: "Other" },
  { value: "claude", label: "Claude" }, { value: "codex", label: "Codex" }, { value: "cursor", label: "Cursor" },
];
export function providerLabel(p: SecretProvider): string {
  return PROVIDERS.find((x) => x.value === p)?.label ?? p;
}

// The broker's operations, each owned by one provider.
// `result` says what an agent receives when the operation runs: a few fields of the provider's
// answer, never the value.
export const OPERATIONS: { value: SecretOperation; provider: SecretProvider; label: string; result: string }[] = [
  { value: "github_user", provider: "github", label: "Read the GitHub user it belongs to",
    result: "The agent gets the account's login and numeric id, never the token." },
  { value: "stripe_balance", provider: "stripe", label: "Read the Stripe balance",
    result: "The agent gets the available and pending amounts per currency and whether the account is live, never the key." },
];
export function operationsFor(p: SecretProvider) {
  return OPERATIONS.filter((o) => o.provider === p);
}

// The keyring's state, from the broker's code: null when it works, else a sentence for the user;
// a code without words of its own shows the broker's text.
export function backendProblem(problem: { code: string; text: string } | null): string | null {
  if (problem === null || problem.code === "ready") return null;
  const why: Record<string, string> = {
    storage_unavailable: "The keyring is locked, missing or served by another running copy of Quillmore. Unlock it or start a keyring service, then try again.",
    signing_required: "This build of Quillmore may not use the keyring.",
    forbidden: "Secrets can only be managed from the main window.",
  };
  return why[problem.code] ?? problem.text;
}

// What the user was doing when a secrets command failed.
export type SecretAction = "list" | "save" | "deny" | "delete" | "permissions" | "read" | "add" | "replace";
const DOING: Record<SecretAction, (name: string) => string> = {
  list: () => "The secrets could not be read",
  save: (n) => `${n} could not be saved`,
  deny: (n) => `The request for ${n} could not be denied`,
  delete: (n) => `${n} could not be deleted`,
  permissions: (n) => `What ${n} may be used for could not be changed`,
  read: (n) => `What ${n} may be used for could not be read`,
  add: (n) => `${n} could not be added`,
  replace: (n) => `A new value for ${n} could not be asked for`,
};
// Why, and the next step, by the broker's code.
const WHY: Record<string, string> = {
  not_found: "it is no longer there (answered, expired or deleted meanwhile). The list is read again.",
  conflict: "it was answered meanwhile. The list is read again.",
  storage_unavailable: "the keyring cannot be used. Unlock it or start a keyring service, then try again.",
  storage_mismatch: "its keyring item does not match its record. Delete it and add it again.",
  invalid_input: "the name or project is not one Quillmore can store (at most 240 bytes, no line breaks). Change it and try again.",
  busy: "too many requests are waiting. Answer or deny some of them, then try again.",
  ui_unavailable: "the Secrets screen is still starting. Try again in a moment.",
  forbidden: "secrets can only be managed from the main window.",
  signing_required: "this build of Quillmore may not use the keyring.",
};
// The sentence for a failed secrets command: what failed, with the secret's name (none for
// "list"), why and what to do; the command's own text where its code has no words here.
// Decided by the code only.
export function secretFailure(action: SecretAction, code: string, text: string, name: string): string {
  return `${DOING[action](name)}: ${WHY[code] ?? text}`;
}
// Whether the screen's lists are out of date after this failure, so that reading them again helps.
export function staleAfter(code: string): boolean {
  return code === "not_found" || code === "conflict";
}

// Seconds a request has left, counted from when its list arrived.
export function secondsLeft(p: Pick<PendingSecret, "expires_in">, receivedAt: number, now: number): number {
  return Math.max(0, p.expires_in - Math.floor((now - receivedAt) / 1000));
}
export function leftText(seconds: number): string {
  if (seconds <= 0) return "Expired";
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return m ? `${m} min ${String(s).padStart(2, "0")} s left` : `${s} s left`;
}

// The ids in `pending` that `seen` does not hold yet.
export function arrived(seen: ReadonlySet<string>, pending: PendingSecret[]): string[] {
  return pending.filter((p) => !seen.has(p.id)).map((p) => p.id);
}
