// The assistant chat as the main window holds it: the saved keys' hints, each provider's models,
// the conversation (read from and written back to the history file), and the one reply that is
// streaming. Keys pass through here only as the argument of the call that stores them.
import { signal } from "@preact/signals";
import { call, errorText, on } from "../api/client";
import type { AssistantKey, AssistantModel, AssistantProvider } from "../api/records";
import {
  chunkText, historyDoc, newRequestId, parseHistory, requestBody,
  type Attachment, type Message,
} from "../screens/assistant/model";

export const keys = signal<AssistantKey[] | null>(null);
export const keysError = signal<string | null>(null);
export const provider = signal<AssistantProvider>("anthropic");
export const model = signal<string>("");
export const models = signal<{ provider: AssistantProvider; list: AssistantModel[] | null; error: string | null } | null>(null);
export const messages = signal<Message[]>([]);
// The message being written and the files attached to it, not sent yet: kept while another
// screen is shown.
export const draft = signal("");
export const draftAttachments = signal<Attachment[]>([]);
// The reply streaming now. Its text has a signal of its own, bound straight to the page's text,
// so a chunk repaints one text node and not the conversation.
export const live = signal<{ id: string; provider: AssistantProvider } | null>(null);
export const liveText = signal("");
// Failures of the history file, of stopping and of clearing, where the user acted.
export const historyError = signal<string | null>(null);
// The history file could not be taken in (unreadable, or a document of another shape): it is
// left as it is, and nothing is saved over it until the user clears it.
export const historyBlocked = signal(false);
// The history file was read (or there was none) or cleared, so a save replaces only what the
// screen holds; before that a save waits for the read, which saves what was said meanwhile.
let historyRead = false;
const NOT_SAVED =
  "Assistant history could not be read, so this chat is not saved. Clear the history to save new chats.";

// Milliseconds from each "assistant-chunk" event to the first animation frame after its text
// was put in the page, the latest 10,000 (read by the desktop benchmark).
const PAINT_SAMPLES = 10_000;
export const paintTimes: number[] = [];
(globalThis as { assistantPaintTimes?: number[] }).assistantPaintTimes = paintTimes;

// A provider's message inside a stream ("overloaded", ...), shown with the reply it ended.
let streamError: string | null = null;

export async function refreshKeys(): Promise<void> {
  try {
    keys.value = await call("assistant_keys");
    keysError.value = null;
  } catch (e) {
    keysError.value = errorText(e);
  }
}

export function hasKey(p: AssistantProvider): boolean {
  return !!keys.value?.some((k) => k.provider === p);
}

// With `keep`, the models shown stay (and the model list usable, a focus on it kept) until the
// new list arrives, and after a failure.
export async function loadModels(p: AssistantProvider, keep = false): Promise<void> {
  const shown = keep && models.value?.provider === p ? models.value.list : null;
  models.value = { provider: p, list: shown, error: null };
  try {
    const list = await call("assistant_models", { provider: p });
    if (provider.value !== p) return;
    models.value = { provider: p, list, error: null };
    if (!list.some((m) => m.id === model.value)) model.value = list[0]?.id ?? "";
  } catch (e) {
    if (provider.value === p) models.value = { provider: p, list: shown, error: errorText(e) };
  }
}

// Refresh (F5, Ctrl+R): the keys and the chosen provider's models are read again, and a history
// file that could not be taken in is tried again. A conversation that was read is the file's
// own (every change is saved), so it stays as it is, with the reply streaming and the message
// being written.
export async function reloadAssistant(): Promise<void> {
  if (historyBlocked.value) await loadHistory();
  await refreshKeys();
  const p = provider.value;
  if (hasKey(p)) await loadModels(p, true);
  else models.value = null;
}

export function chooseProvider(p: AssistantProvider): void {
  provider.value = p;
  if (hasKey(p)) void loadModels(p);
  else models.value = null;
}

// Checks the key with the provider and stores it; the caller drops its copy whatever the answer.
export async function setKey(p: AssistantProvider, key: string): Promise<void> {
  await call("assistant_key_set", { provider: p, key });
  await refreshKeys();
  if (provider.value === p) void loadModels(p);
}

export async function removeKey(p: AssistantProvider): Promise<void> {
  await call("assistant_key_remove", { provider: p });
  await refreshKeys();
  if (provider.value === p) models.value = null;
}

// The history file's writes and removals, one at a time in the order they were asked for: the
// shell may run two calls at once, and whichever ends last is what stays on disk, so an older
// conversation could land over a newer one, or a save over a clear.
let writing: Promise<unknown> = Promise.resolve();
function inTurn<T>(work: () => Promise<T>): Promise<T> {
  const turn = writing.then(work, work);
  writing = turn.catch(() => undefined);
  return turn;
}

// A reply still arriving is kept in the history file as far as it has come, marked as a reply
// that ended badly: a quit, a reload or a crash before its end leaves it that way, and the next
// request leaves it out with the message it answered. Its end saves it as it really ended.
export const CUT_OFF = "Cut off: Quillmore closed before this reply ended.";
// While a reply arrives, its words are saved at most this often (milliseconds).
export const LIVE_SAVE_GAP = 1000;
let liveSave: ReturnType<typeof setTimeout> | null = null;
// An in-stream save is on its way: the next waits for it, so that a slow disk never has saves
// pile up behind each other, each holding a copy of the conversation.
let liveSaving = false;

function saveLive(): void {
  if (liveSave !== null || liveSaving) return;
  liveSave = setTimeout(() => {
    liveSave = null;
    if (!live.value) return;
    const text = liveText.value;
    liveSaving = true;
    void save().finally(() => {
      liveSaving = false;
      // Words that came while it was written are saved in their turn.
      if (live.value && liveText.value !== text) saveLive();
    });
  }, LIVE_SAVE_GAP);
}

function conversation(): Message[] {
  if (!live.value) return messages.value;
  return [...messages.value, { role: "assistant", text: liveText.value, error: CUT_OFF }];
}

async function save(): Promise<void> {
  if (historyBlocked.value) {
    historyError.value = NOT_SAVED;
    return;
  }
  if (!historyRead) return;
  const json = historyDoc({ provider: provider.value, model: model.value, messages: conversation() });
  try {
    await inTurn(() => call("assistant_history_set", { json }));
    historyError.value = null;
  } catch (e) {
    historyError.value = errorText(e);
  }
}

export async function loadHistory(): Promise<void> {
  let doc: unknown;
  try {
    doc = await call("assistant_history_get");
  } catch (e) {
    historyBlocked.value = true;
    historyError.value = errorText(e);
    return;
  }
  const c = parseHistory(doc);
  if (!c && doc !== null) {
    historyBlocked.value = true;
    historyError.value = NOT_SAVED;
    return;
  }
  historyRead = true;
  historyBlocked.value = false;
  historyError.value = null;
  if (!c) return;
  // Messages sent while the file was read come after the saved conversation.
  const said = messages.value;
  messages.value = [...c.messages, ...said];
  if (said.length) {
    void save();
    return;
  }
  provider.value = c.provider;
  model.value = c.model;
}

export async function clearHistory(): Promise<void> {
  await inTurn(() => call("assistant_history_clear"));
  messages.value = [];
  historyRead = true;
  historyBlocked.value = false;
  historyError.value = null;
}

function finish(id: string, error: string | undefined): void {
  if (live.value?.id !== id) return;
  if (liveSave !== null) clearTimeout(liveSave);
  liveSave = null;
  const reply: Message = { role: "assistant", text: liveText.value };
  if (error === "cancelled") reply.stopped = true;
  else if (error !== undefined) reply.error = error;
  else if (streamError !== null) reply.error = streamError;
  messages.value = [...messages.value, reply];
  live.value = null;
  liveText.value = "";
  void save();
}

export async function send(text: string, attachments: Attachment[]): Promise<void> {
  if (live.value) return;
  const p = provider.value;
  const id = newRequestId();
  messages.value = [...messages.value, { role: "user", text, ...(attachments.length ? { attachments } : {}) }];
  streamError = null;
  liveText.value = "";
  live.value = { id, provider: p };
  void save();
  try {
    await call("assistant_stream", { provider: p, body: requestBody(p, model.value, messages.value), requestId: id });
  } catch (e) {
    finish(id, errorText(e));
  }
}

export async function stop(): Promise<void> {
  const now = live.value;
  if (!now) return;
  // The stream itself stops only after its next line, which a provider gone silent may hold back
  // until the exchange's bound runs out: the reply ends here, so that the next message can go,
  // and what the stream still sends is ignored, its id being no longer the live one.
  finish(now.id, "cancelled");
  try {
    await call("assistant_cancel", { requestId: now.id });
  } catch (e) {
    historyError.value = errorText(e);
  }
}

let started = false;
export function startAssistant(): void {
  if (started) return;
  started = true;
  on("assistant-chunk", (e) => {
    const now = live.value;
    if (!now || e.request_id !== now.id) return;
    const t0 = performance.now();
    const { text, error } = chunkText(now.provider, e.data);
    if (error !== undefined) streamError = error;
    if (!text) return;
    liveText.value += text;
    saveLive();
    requestAnimationFrame(() => {
      if (paintTimes.length >= PAINT_SAMPLES) paintTimes.shift();
      paintTimes.push(performance.now() - t0);
    });
  });
  on("assistant-done", (e) => finish(e.request_id, e.error));
  // The history names the provider last used; the keys then say whether its models can load.
  void (async () => {
    await loadHistory();
    await refreshKeys();
    if (hasKey(provider.value)) void loadModels(provider.value);
    else if (keys.value?.[0] && !messages.value.length) chooseProvider(keys.value[0].provider);
  })();
}
