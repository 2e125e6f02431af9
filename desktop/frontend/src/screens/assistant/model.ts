// What the assistant screen derives on its own: the request document each provider expects, the
// text a streamed event adds to a reply, the conversation as it is kept in the history file,
// and the links and paths inside a reply that the user may open.
import type { AssistantProvider, Json } from "../../api/records";

export const PROVIDERS: { id: AssistantProvider; name: string }[] = [
  { id: "anthropic", name: "Anthropic" },
  { id: "openai", name: "OpenAI" },
  { id: "openrouter", name: "OpenRouter" },
];
export function providerName(p: AssistantProvider): string {
  return PROVIDERS.find((x) => x.id === p)?.name ?? p;
}
export function isProvider(v: unknown): v is AssistantProvider {
  return PROVIDERS.some((p) => p.id === v);
}

// A file or an image the user attached to a message, read when it was attached.
export type Attachment =
  | { kind: "file"; path: string; text: string }
  | { kind: "image"; path: string; url: string };

export interface Message {
  role: "user" | "assistant";
  text: string;
  attachments?: Attachment[];
  // A reply that ended badly: the command's or the provider's error text, unchanged.
  error?: string;
  // A reply the user stopped.
  stopped?: boolean;
}

export interface Conversation {
  provider: AssistantProvider;
  model: string;
  messages: Message[];
}

// Anthropic refuses a request without a reply limit; the other two pick their own.
const ANTHROPIC_MAX_TOKENS = 4096;

function fileBlock(a: Extract<Attachment, { kind: "file" }>): string {
  return `\n\n${a.path}:\n\`\`\`\n${a.text}\n\`\`\``;
}

// "data:image/png;base64,AAAA" as its type and its data, or null.
export function dataUrlParts(url: string): { type: string; data: string } | null {
  const m = /^data:([^;,]+);base64,(.*)$/s.exec(url);
  return m ? { type: m[1]!, data: m[2]! } : null;
}

// The messages a request carries: every user message and every complete reply. A failed or
// stopped reply, and the user message it answered, are left out so that the provider never sees
// a turn it did not finish (and two user turns never follow each other).
export function turns(messages: Message[]): Message[] {
  const out: Message[] = [];
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i]!;
    const reply = messages[i + 1];
    if (m.role === "user" && reply?.role === "assistant" && (reply.error !== undefined || reply.stopped || !reply.text)) {
      i++;
      continue;
    }
    if (m.role === "assistant" && (m.error !== undefined || m.stopped || !m.text)) continue;
    out.push(m);
  }
  return out;
}

// The provider's own chat request for a conversation (the program adds "stream": true).
export function requestBody(provider: AssistantProvider, model: string, messages: Message[]): Json {
  const sent = turns(messages);
  if (provider === "anthropic") {
    return {
      model,
      max_tokens: ANTHROPIC_MAX_TOKENS,
      messages: sent.map((m) => {
        const files = (m.attachments ?? []).filter((a) => a.kind === "file").map(fileBlock).join("");
        const images = (m.attachments ?? []).flatMap((a) => {
          const parts = a.kind === "image" ? dataUrlParts(a.url) : null;
          return parts ? [{ type: "image", source: { type: "base64", media_type: parts.type, data: parts.data } }] : [];
        });
        return { role: m.role, content: [...images, { type: "text", text: m.text + files }] };
      }),
    };
  }
  return {
    model,
    messages: sent.map((m) => {
      const files = (m.attachments ?? []).filter((a) => a.kind === "file").map(fileBlock).join("");
      const images = (m.attachments ?? []).flatMap((a) =>
        a.kind === "image" ? [{ type: "image_url", image_url: { url: a.url } }] : []);
      return images.length
        ? { role: m.role, content: [{ type: "text", text: m.text + files }, ...images] }
        : { role: m.role, content: m.text + files };
    }),
  };
}

// What one "data:" payload of a streamed reply adds: text, the provider's own error message, or
// nothing (start and end markers, pings, payloads of other kinds).
export function chunkText(provider: AssistantProvider, data: string): { text?: string; error?: string } {
  if (provider !== "anthropic" && data === "[DONE]") return {};
  let v: unknown;
  try {
    v = JSON.parse(data);
  } catch {
    return {};
  }
  if (typeof v !== "object" || v === null) return {};
  const o = v as Record<string, any>;
  const err = o.error;
  if (err && typeof err === "object" && typeof err.message === "string") return { error: err.message };
  if (provider === "anthropic") {
    if (o.type === "content_block_delta" && o.delta?.type === "text_delta" && typeof o.delta.text === "string") {
      return { text: o.delta.text };
    }
    return {};
  }
  const content = Array.isArray(o.choices) ? o.choices[0]?.delta?.content : undefined;
  return typeof content === "string" ? { text: content } : {};
}

// The history file's document: the conversation as the screen last showed it.
export function historyDoc(c: Conversation): Json {
  return { version: 1, provider: c.provider, model: c.model, messages: c.messages as unknown as Json };
}

function attachmentOf(v: unknown): Attachment | null {
  if (typeof v !== "object" || v === null) return null;
  const a = v as Record<string, unknown>;
  if (typeof a.path !== "string") return null;
  if (a.kind === "file" && typeof a.text === "string") return { kind: "file", path: a.path, text: a.text };
  if (a.kind === "image" && typeof a.url === "string" && a.url.startsWith("data:image/")) return { kind: "image", path: a.path, url: a.url };
  return null;
}

function messageOf(v: unknown): Message | null {
  if (typeof v !== "object" || v === null) return null;
  const m = v as Record<string, unknown>;
  if ((m.role !== "user" && m.role !== "assistant") || typeof m.text !== "string") return null;
  const out: Message = { role: m.role, text: m.text };
  if (Array.isArray(m.attachments)) {
    const list = m.attachments.map(attachmentOf).filter((a): a is Attachment => a !== null);
    if (list.length) out.attachments = list;
  }
  if (typeof m.error === "string") out.error = m.error;
  if (m.stopped === true) out.stopped = true;
  return out;
}

// The conversation a history document holds, or null when it holds none (no file yet, or a
// document of another shape): entries that are not messages are dropped, never guessed at.
export function parseHistory(doc: unknown): Conversation | null {
  if (typeof doc !== "object" || doc === null || Array.isArray(doc)) return null;
  const d = doc as Record<string, unknown>;
  if (d.version !== 1 || !isProvider(d.provider) || typeof d.model !== "string" || !Array.isArray(d.messages)) return null;
  return {
    provider: d.provider,
    model: d.model,
    messages: d.messages.map(messageOf).filter((m): m is Message => m !== null),
  };
}

// A reply cut into plain text, web links and absolute paths (on this machine, or under the home
// folder with "~/"), so that links open in the browser and paths in the file manager. Punctuation
// that ends a sentence is not part of a link or path.
export type Segment = { kind: "text" | "link" | "path"; text: string };
const FINDS = /(https?:\/\/[^\s<>"'`]+)|((?:^|(?<=[\s(\["'`]))(?:~\/|\/)[^\s<>"'`]*[^\s<>"'`.,;:!?)\]])/gi;
const TRAILING = /[.,;:!?)\]]+$/;
export function segments(text: string): Segment[] {
  const out: Segment[] = [];
  let at = 0;
  const push = (kind: Segment["kind"], s: string) => {
    if (!s) return;
    const last = out[out.length - 1];
    if (kind === "text" && last?.kind === "text") last.text += s;
    else out.push({ kind, text: s });
  };
  for (const m of text.matchAll(FINDS)) {
    let found = m[0];
    if (m[1]) found = found.replace(TRAILING, "");
    push("text", text.slice(at, m.index));
    push(m[1] ? "link" : "path", found);
    at = m.index! + found.length;
  }
  push("text", text.slice(at));
  return out;
}

// A request id no other stream of this page used.
let serial = 0;
export function newRequestId(): string {
  serial += 1;
  return `chat-${Date.now().toString(36)}-${serial}`;
}

// Whether an attached path is read as an image (by its extension) rather than as text.
const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"];
export function isImagePath(path: string): boolean {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 && IMAGE_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

// The price of a model per million tokens, as the model list shows it.
export function priceText(price: [number | null, number | null] | undefined): string {
  if (!price || price[0] === null || price[1] === null) return "";
  const usd = (n: number) => "$" + (n >= 10 ? n.toFixed(0) : n >= 1 ? n.toFixed(2).replace(/\.?0+$/, "") : n.toPrecision(2).replace(/\.?0+$/, ""));
  return `${usd(price[0])} in / ${usd(price[1])} out per 1M tokens`;
}
