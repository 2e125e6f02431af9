// The page's side of a live terminal, without the DOM: what a message on a terminal's channel
// asks the view to do, the control messages the view sends, and the queue that keeps those
// messages in order. The terminal view feeds the emulator from here.
import type { TermCmd } from "../api/records";

// What one channel message asks of the view.
export type FrameAction =
  | { kind: "paint"; full: boolean; cols: number; rows: number; data: Uint8Array }
  | { kind: "bell" }
  | { kind: "title"; title: string | null }
  | { kind: "clipboard"; text: string }
  | { kind: "notify"; message: string; body: string | null }
  | { kind: "closed"; reason: string }
  | { kind: "ignore" };

export function decodeBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export function encodeBase64(bytes: Uint8Array): string {
  let raw = "";
  for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(raw);
}

const textDecoder = new TextDecoder();

// The back end has checked each frame before relaying it; anything that still does not read is
// skipped rather than painted.
export function readFrame(message: unknown): FrameAction {
  if (typeof message !== "object" || message === null) return { kind: "ignore" };
  const m = message as Record<string, unknown>;
  switch (m.type) {
    case "terminal.frame": {
      if (typeof m.bytes !== "string" || typeof m.width !== "number" || typeof m.height !== "number") return { kind: "ignore" };
      let data: Uint8Array;
      try {
        data = decodeBase64(m.bytes);
      } catch {
        return { kind: "ignore" };
      }
      return { kind: "paint", full: m.full === true, cols: m.width, rows: m.height, data };
    }
    case "terminal.bell":
      return { kind: "bell" };
    case "terminal.title":
      return { kind: "title", title: typeof m.title === "string" ? m.title : null };
    case "terminal.clipboard":
      try {
        return { kind: "clipboard", text: textDecoder.decode(decodeBase64(String(m.data))) };
      } catch {
        return { kind: "ignore" };
      }
    case "terminal.notify":
      return { kind: "notify", message: String(m.message ?? ""), body: typeof m.body === "string" ? m.body : null };
    case "terminal.closed":
      return { kind: "closed", reason: typeof m.reason === "string" ? m.reason : "eof" };
    default:
      return { kind: "ignore" };
  }
}

// The largest grid the back end accepts: each side 1 to 4096 cells, at most a million cells.
export const MAX_SIDE = 4096;
export const MAX_CELLS = 1_000_000;

// A resize the back end will take: sides clamped to 1..4096, rows cut so the grid stays within
// the cell budget (a very wide window loses rows, never columns).
export function resizeMessage(cols: number, rows: number): TermCmd {
  const c = Math.min(MAX_SIDE, Math.max(1, Math.floor(cols) || 1));
  const r = Math.min(MAX_SIDE, Math.floor(MAX_CELLS / c), Math.max(1, Math.floor(rows) || 1));
  return { type: "terminal.resize", cols: c, rows: r };
}

// Typed text goes as text; bytes that are not text (the emulator's binary reports) as base64.
export function inputMessage(text: string): TermCmd {
  return { type: "terminal.input", text };
}
export function binaryMessage(binary: string): TermCmd {
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i) & 0xff;
  return { type: "terminal.input", bytes: encodeBase64(bytes) };
}
export function focusMessage(focused: boolean): TermCmd {
  return { type: "terminal.focus", focused };
}

// Sends a terminal's control messages one at a time, in order: each send waits for the previous
// one, since the back end serves concurrent sends on a pool and would otherwise write them in any
// order. Text typed while a send is under way joins the next message; of several resizes waiting,
// only the last is sent. After a failed send the back end has closed the terminal, so the queue
// stops and reports the error once.
export class SendQueue {
  private waiting: TermCmd[] = [];
  private busy = false;
  private failed = false;
  private idle: (() => void)[] = [];

  constructor(
    private readonly send: (msg: TermCmd) => Promise<unknown>,
    private readonly onError: (text: string) => void,
  ) {}

  push(msg: TermCmd): void {
    if (this.failed) return;
    const last = this.waiting[this.waiting.length - 1];
    if (last && last.type === "terminal.input" && msg.type === "terminal.input" &&
        typeof last.text === "string" && typeof msg.text === "string" && last.bytes === undefined && msg.bytes === undefined) {
      last.text += msg.text;
    } else if (msg.type === "terminal.resize") {
      this.waiting = this.waiting.filter((m) => m.type !== "terminal.resize");
      this.waiting.push(msg);
    } else {
      this.waiting.push({ ...msg });
    }
    void this.pump();
  }

  // Resolves once everything pushed so far has been sent (or the queue has failed).
  drained(): Promise<void> {
    if (!this.busy && this.waiting.length === 0) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  private async pump(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    while (this.waiting.length && !this.failed) {
      const msg = this.waiting.shift()!;
      try {
        await this.send(msg);
      } catch (e) {
        this.failed = true;
        this.waiting = [];
        this.onError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
      }
    }
    this.busy = false;
    for (const resolve of this.idle.splice(0)) resolve();
  }
}

// The paths of files dropped from a file manager (a list of file: addresses).
export function droppedPaths(uriList: string): string[] {
  return uriList
    .split(/\r?\n/)
    .filter((l) => l.startsWith("file://"))
    .map((l) => decodeURIComponent(new URL(l).pathname));
}

// A path as one shell word, so that typing it in runs nothing else.
export function shellWord(path: string): string {
  return /^[A-Za-z0-9_./@%+=:,-]+$/.test(path) ? path : `'${path.replace(/'/g, `'\\''`)}'`;
}
