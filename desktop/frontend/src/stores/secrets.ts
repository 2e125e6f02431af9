// The secrets broker as the main window sees it: the page declares itself ready to show
// requests as soon as it starts, follows "secrets-changed", and turns to the secrets screen when
// an agent's request arrives (the application itself brings the window forward). Stored values
// never pass through here.
import { signal } from "@preact/signals";
import { call, errorCode, errorText, on } from "../api/client";
import type { PendingSecret, SecretSummary } from "../api/records";
import { arrived, secretFailure } from "../screens/secrets/model";
import { navigate } from "./router";

export const pending = signal<{ list: PendingSecret[]; receivedAt: number }>({ list: [], receivedAt: 0 });
export const saved = signal<SecretSummary[] | null>(null);
// Why the broker cannot work: its code ("storage_unavailable", ...) and text, or null.
export const backend = signal<{ code: string; text: string } | null>(null);
export const loadError = signal<string | null>(null);
// The requests the user opened here (adding or replacing a secret): the user's own, shown without
// an agent's name or the countdown an agent's request runs under.
export const ownRequests = signal<ReadonlySet<string>>(new Set());

// Asks for a value as the user, on this screen, and remembers the request as the user's own;
// gives its id.
export async function requestOwn(args: {
  name: string;
  provider: PendingSecret["provider"];
  project?: string;
}): Promise<string> {
  const id = await call("secrets_request", args);
  ownRequests.value = new Set([...ownRequests.value, id]);
  seen.add(id);
  return id;
}

const seen = new Set<string>();

// Pending requests are shown as soon as the broker lists them: the saved secrets come from the
// keyring, which may take longer, and an agent's request does not wait for them. The three asks
// go out together.
export async function refreshSecrets(): Promise<void> {
  const status = call("secrets_backend_status");
  const listed = call("secrets_pending");
  const items = call("secrets_list", { limit: 50 });
  listed.catch(() => {});
  items.catch(() => {});
  // The keyring may have been locked or unlocked since the last look: a broker that works again
  // is declared ready again (which reads the lists), one that stopped says why.
  try {
    await status;
  } catch (e) {
    backend.value = { code: errorCode(e), text: errorText(e) };
    return;
  }
  if (backend.value !== null) {
    await declareReady();
    return;
  }
  try {
    const list = await listed;
    const fresh = arrived(seen, list);
    for (const id of fresh) seen.add(id);
    pending.value = { list, receivedAt: Date.now() };
    if (fresh.length) navigate("secrets");
    saved.value = await items;
    loadError.value = null;
  } catch (e) {
    loadError.value = secretFailure("list", errorCode(e), errorText(e), "");
  }
}

// Declares the page ready (agents' requests are refused until then) and reads the state again.
export async function declareReady(): Promise<void> {
  try {
    await call("secrets_ui_ready");
    backend.value = null;
  } catch (e) {
    backend.value = { code: errorCode(e), text: errorText(e) };
    return;
  }
  await refreshSecrets();
}

let started = false;
export function startSecrets(): void {
  if (started) return;
  started = true;
  on("secrets-changed", () => void refreshSecrets());
  void declareReady();
}
