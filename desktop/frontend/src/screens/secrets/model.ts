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

// The keyring's state: null when it works, else a sentence for the user followed by the
// broker's own word.
export function backendProblem(word: string | null): string | null {
  if (word === null || word === "ready") return null;
  const why: Record<string, string> = {
    storage_unavailable: "The keyring is locked, missing or served by another running copy of Quillmore. Unlock it or start a keyring service, then try again.",
    signing_required: "This build of Quillmore may not use the keyring.",
    forbidden: "Secrets can only be managed from the main window.",
  };
  return why[word] ?? word;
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
