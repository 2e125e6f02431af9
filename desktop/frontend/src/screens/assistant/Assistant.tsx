// The assistant: a chat with a model of Anthropic, OpenAI or OpenRouter, its reply painted while
// it streams and stopped on request; files and images attached by path; links and paths in a
// reply opened; the conversation kept across restarts and cleared on request; and the providers'
// API keys, pasted into a password field, checked and stored in the keyring, never shown again.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, errorText } from "../../api/client";
import type { AssistantProvider } from "../../api/records";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { TextField } from "../../components/TextField";
import {
  chooseProvider,
  clearHistory,
  draft,
  draftAttachments,
  hasKey,
  historyBlocked,
  historyError,
  keys,
  keysError,
  live,
  liveText,
  loadModels,
  messages,
  model,
  models,
  provider,
  refreshKeys,
  reloadAssistant,
  removeKey,
  send,
  setKey,
  startAssistant,
  stop,
} from "../../stores/assistant";
import { refreshTick } from "../../stores/refresh";
import { isImagePath, priceText, PROVIDERS, providerName, segments, type Attachment, type Message } from "./model";

// A reply's text with its links and paths as buttons that open them; a failure to open shows
// below the reply.
function ReplyText({ text }: { text: string }) {
  const [error, setError] = useState<string | null>(null);
  const open = async (kind: "link" | "path", target: string) => {
    setError(null);
    try {
      if (kind === "link") await call("open_url", { url: target });
      else await call("reveal_path", { path: target });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <>
      <p class="chat-text">
        {segments(text).map((s, i) =>
          s.kind === "text" ? s.text : (
            <button key={i} type="button" class={`chat-${s.kind}`} data-open={s.kind}
                    title={s.kind === "link" ? "Open in the browser" : "Show in the file manager"}
                    onClick={() => void open(s.kind as "link" | "path", s.text)}>{s.text}</button>
          ))}
      </p>
      {error ? <ErrorRow error={error} /> : null}
    </>
  );
}

function Attachments({ list, onRemove }: { list: Attachment[]; onRemove?: (i: number) => void }) {
  return (
    <ul class="chat-attachments">
      {list.map((a, i) => (
        <li key={a.path + i} class="chat-attachment" data-attachment={a.kind}>
          {a.kind === "image" ? <img src={a.url} alt="" width="48" height="48" /> : null}
          <span class="row-sub" title={a.path}>{a.path}</span>
          {onRemove ? <Button variant="flat" onClick={() => onRemove(i)} aria-label={`Remove ${a.path}`}>Remove</Button> : null}
        </li>
      ))}
    </ul>
  );
}

function ChatMessage({ message }: { message: Message }) {
  return (
    <li class={`chat-message chat-${message.role}`} data-role={message.role}>
      <span class="chat-who">{message.role === "user" ? "You" : "Assistant"}</span>
      {message.attachments?.length ? <Attachments list={message.attachments} /> : null}
      {message.role === "assistant" ? <ReplyText text={message.text} /> : <p class="chat-text">{message.text}</p>}
      {message.stopped ? <p class="field-note chat-stopped">Stopped</p> : null}
      {message.error !== undefined ? <ErrorRow error={message.error} /> : null}
    </li>
  );
}

function Composer() {
  const text = draft.value;
  const setText = (t: string) => (draft.value = t);
  const [path, setPath] = useState("");
  const attached = draftAttachments.value;
  const setAttached = (change: (list: Attachment[]) => Attachment[]) =>
    (draftAttachments.value = change(draftAttachments.value));
  const [attachError, setAttachError] = useState<string | null>(null);
  const [reading, setReading] = useState(false);
  const streaming = live.value !== null;
  const ready = !!model.value && hasKey(provider.value);
  // The Send button is Stop while a reply arrives, and a Send turned off (the field is empty) once
  // it has ended: the focus left on it, or lost with it, goes to the message field for the next
  // message instead of to nothing.
  const wasStreaming = useRef(streaming);
  useEffect(() => {
    const ended = wasStreaming.current && !streaming;
    wasStreaming.current = streaming;
    const at = document.activeElement;
    if (ended && (!at || at === document.body || at.matches(".chat-actions > button:disabled")))
      document.getElementById("chat-input")?.focus();
  }, [streaming]);
  const attach = async () => {
    const p = path.trim();
    setAttachError(null);
    setReading(true);
    try {
      const a: Attachment = isImagePath(p)
        ? { kind: "image", path: p, url: await call("image_read", { path: p }) }
        : { kind: "file", path: p, text: await call("file_text", { path: p }) };
      setAttached((l) => [...l, a]);
      setPath("");
    } catch (e) {
      setAttachError(errorText(e));
    } finally {
      setReading(false);
    }
  };
  const submit = () => {
    if (!text.trim() || streaming || !ready) return;
    void send(text.trim(), attached);
    setText("");
    setAttached(() => []);
  };
  return (
    <div class="chat-composer">
      {attached.length ? <Attachments list={attached} onRemove={(i) => setAttached((l) => l.filter((_, j) => j !== i))} /> : null}
      <label for="chat-input" class="visually-hidden">Message</label>
      <textarea id="chat-input" class="textarea" rows={3} value={text} placeholder="Ask the assistant… (Ctrl+Enter sends)"
                onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
                onKeyDown={(e) => { if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); submit(); } }} />
      <div class="chat-actions">
        <form class="inline-form chat-attach" onSubmit={(e) => { e.preventDefault(); if (path.trim()) void attach(); }}>
          <TextField label="Attach a file or image" value={path} onInput={setPath} hint="A path on this computer, such as ~/notes.md or ~/shot.png." error={attachError} />
          <Button icon="attach" busy={reading} disabled={!path.trim()} onClick={() => void attach()}>Attach</Button>
        </form>
        {streaming
          ? <Button icon="stop" variant="destructive" onClick={() => void stop()}>Stop</Button>
          : <Button icon="send" variant="suggested" disabled={!text.trim() || !ready} onClick={submit}>Send</Button>}
      </div>
    </div>
  );
}

function Chat() {
  const list = useRef<HTMLOListElement>(null);
  const m = models.value;
  const count = messages.value.length;
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count, live.value]);
  const streaming = live.value !== null;
  const chosen = m?.list?.find((x) => x.id === model.value);
  const note = chosen ? priceText(chosen.price) : m && !m.list && !m.error ? "Loading models…" : "";
  return (
    <div class="chat">
      <div class="inline-form chat-pick">
        <div class="field">
          <label for="chat-provider">Provider</label>
          <select id="chat-provider" class="select" value={provider.value} disabled={streaming}
                  onChange={(e) => chooseProvider((e.currentTarget as HTMLSelectElement).value as AssistantProvider)}>
            {PROVIDERS.map((p) => <option key={p.id} value={p.id}>{p.name}{hasKey(p.id) ? "" : " (no key)"}</option>)}
          </select>
        </div>
        <div class="field">
          <label for="chat-model">Model</label>
          <select id="chat-model" class="select" value={model.value} disabled={streaming || !m?.list?.length}
                  onChange={(e) => (model.value = (e.currentTarget as HTMLSelectElement).value)}>
            {m?.list?.map((x) => <option key={x.id} value={x.id}>{x.name}</option>)}
            {!m?.list?.some((x) => x.id === model.value) && model.value ? <option value={model.value}>{model.value}</option> : null}
          </select>
          {note ? <p class="field-note">{note}</p> : null}
        </div>
      </div>
      {m?.error ? <ErrorRow error={m.error} onRetry={() => void loadModels(m.provider)} /> : null}
      {!hasKey(provider.value) && keys.value
        ? <EmptyState icon="assistant" title={`No ${providerName(provider.value)} key`}>Paste an API key under Provider keys below to chat with its models.</EmptyState>
        : null}
      {count || streaming ? (
        // A Tab stop of its own: a conversation longer than its box scrolls by the keyboard even
        // when no message holds a link or a path to stop at.
        <ol class="chat-log" ref={list} role="log" aria-label="Conversation" tabIndex={0}>
          {messages.value.map((msg, i) => <ChatMessage key={i} message={msg} />)}
          {streaming ? (
            <li class="chat-message chat-assistant chat-streaming" data-role="assistant" aria-busy="true">
              <span class="chat-who">Assistant</span>
              <p class="chat-text">{liveText}</p>
            </li>
          ) : null}
        </ol>
      ) : hasKey(provider.value) ? <p class="empty-line">Ask anything. Replies appear here as they arrive, and the conversation is kept until you clear it.</p> : null}
      <Composer />
    </div>
  );
}

function KeyRow({ id, name }: { id: AssistantProvider; name: string }) {
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  const saved = keys.value?.find((k) => k.provider === id);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await setKey(id, draft);
    } catch (e) {
      setError(errorText(e));
    } finally {
      // The key is dropped whatever the answer: a retry means pasting it again.
      setDraft("");
      setBusy(false);
    }
  };
  return (
    <li class="assistant-key" data-provider={id}>
      <div class="account-head">
        <span class="row-title">{name}</span>
        <span class="row-sub assistant-key-hint">{saved ? `Key ending in ${saved.last4}` : "No key saved"}</span>
        <span class="spacer" />
        {saved ? <Button variant="flat" onClick={() => setRemoving(true)}>Remove</Button> : null}
      </div>
      <form class="inline-form" onSubmit={(e) => { e.preventDefault(); if (draft) void save(); }}>
        <TextField label={saved ? `Replace the ${name} key` : `${name} API key`} type="password" value={draft}
                   onInput={setDraft} spellcheck={false} />
        <Button busy={busy} disabled={!draft} onClick={() => void save()}>{saved ? "Replace" : "Save key"}</Button>
      </form>
      {error ? <ErrorRow error={error} /> : null}
      {removing ? (
        <ConfirmDialog title={`Remove the ${name} key?`} confirmLabel="Remove" onClose={() => setRemoving(false)}
                       onConfirm={() => removeKey(id)}>
          <p>The key is deleted from the keyring. Chatting with {name} models needs it pasted again.</p>
        </ConfirmDialog>
      ) : null}
    </li>
  );
}

export function Assistant() {
  const [clearing, setClearing] = useState(false);
  useEffect(() => startAssistant(), []);
  // Refresh once shown (its first look is the start's own).
  const tick = refreshTick.value;
  const shownAt = useRef(tick);
  useEffect(() => {
    if (tick !== shownAt.current) void reloadAssistant();
  }, [tick]);
  return (
    <div class="screen screen-assistant" data-testid="assistant">
      <ScreenHeader title="Assistant">
        <Button
          icon="trash"
          disabled={(!messages.value.length && !historyBlocked.value) || live.value !== null}
          onClick={() => setClearing(true)}>
          Clear history
        </Button>
      </ScreenHeader>
      {historyError.value ? <ErrorRow error={historyError.value} /> : null}
      <Section title="Chat" id="assistant-chat">
        <Chat />
      </Section>
      <Section title="Provider keys" id="assistant-keys" subtitle="Keys are checked with the provider and kept in the keyring; only their last four characters are shown.">
        {keysError.value ? <ErrorRow error={keysError.value} onRetry={() => void refreshKeys()} /> : null}
        <ul class="accounts">{PROVIDERS.map((p) => <KeyRow key={p.id} id={p.id} name={p.name} />)}</ul>
      </Section>
      {clearing ? (
        <ConfirmDialog title="Clear the conversation?" confirmLabel="Clear" onClose={() => setClearing(false)}
                       onConfirm={clearHistory}>
          <p>Every message of this conversation is deleted, here and from the history file.</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
