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

// Frames carry their bytes as base64, so decoding is most of what the page does for a frame
// besides the emulator's own work: the engine's native decoder writes straight into the array,
// without atob's string and a copy by character, which stay for engines without it. Both throw
// on text that is not base64.
type NativeBase64 = { fromBase64?: (text: string) => Uint8Array };
const nativeFromBase64 = (Uint8Array as unknown as NativeBase64).fromBase64?.bind(Uint8Array);

export function decodeBase64Portable(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export const decodeBase64: (text: string) => Uint8Array = nativeFromBase64 ?? decodeBase64Portable;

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

// Feeds the emulator a terminal's output in order without letting it fall far behind. At most
// `ahead` bytes are handed to the emulator and not yet parsed by it; the rest waits here and
// follows as the emulator reports chunks parsed. The emulator throws away everything it holds once
// its own backlog passes a few tens of MB, so a burst that outruns the page would otherwise lose
// output; and a chunk that waits here costs nothing until its turn.
// A chunk that comes with a new size is handed over only when everything before it has been
// parsed, and the size set just before it, so earlier output is never laid out at the new size.
// When the emulator is not behind, a chunk goes to it at once (an echoed keystroke waits for
// nothing here).
// `reports.parsed` hears the bytes parsed so far, after each chunk, so that the back end can hold
// the rest of a burst until the page is ready for it; `reports.idle` hears when everything
// received has been parsed, with the size of the burst that ended.
export interface FlowReports {
  parsed?: (total: number) => void;
  idle?: (burst: number) => void;
}

export class WriteFlow {
  private held: { data: Uint8Array; size?: () => void }[] = [];
  private next = 0;  // the first held chunk not yet handed over
  private unparsed = 0;
  private total = 0;
  private burst = 0;

  constructor(
    private readonly write: (data: Uint8Array, parsed: () => void) => void,
    private readonly ahead = 1 << 20,
    private readonly reports: FlowReports = {},
  ) {}

  push(data: Uint8Array, size?: () => void): void {
    this.held.push({ data, size });
    this.release();
  }

  // Whether everything received has been parsed.
  get idle(): boolean {
    return this.unparsed === 0 && this.next === this.held.length;
  }

  // Bytes received and not yet parsed by the emulator: held here or handed to it.
  get backlog(): number {
    let n = this.unparsed;
    for (let i = this.next; i < this.held.length; i++) n += this.held[i].data.length;
    return n;
  }

  private release(): void {
    while (this.next < this.held.length) {
      const chunk = this.held[this.next];
      if (chunk.size ? this.unparsed > 0 : this.unparsed >= this.ahead) break;
      this.held[this.next++] = undefined as never;  // let the chunk go once the emulator has it
      chunk.size?.();
      this.unparsed += chunk.data.length;
      const length = chunk.data.length;
      this.write(chunk.data, () => {
        this.unparsed -= length;
        this.total += length;
        this.burst += length;
        this.reports.parsed?.(this.total);
        this.release();
        if (this.idle && this.burst > 0) {
          const burst = this.burst;
          this.burst = 0;
          this.reports.idle?.(burst);
        }
      });
    }
    if (this.next === this.held.length) {
      this.held = [];
      this.next = 0;
    } else if (this.next > 1024 && this.next * 2 > this.held.length) {
      this.held = this.held.slice(this.next);
      this.next = 0;
    }
  }
}

// Which output is drawn as soon as it is parsed. The emulator draws in the next animation frame,
// and WebKit runs those on its display's 60 Hz grid, so an echo that had just missed one waited for
// the next; a change made outside an animation frame reaches the screen sooner. A short burst that
// comes after a quiet spell (an echo, a prompt) is therefore drawn at once, while output that keeps
// coming is left to the animation frames, where it costs one drawing per frame however fast it comes.
export const DRAW_AT_ONCE_BYTES = 4096;
export const QUIET_MS = 8;

export class DrawAtOnce {
  private idleSince = -Infinity;  // when the last burst had been parsed
  private quietBefore = Infinity;  // how long the output had been quiet when this burst began

  // Output arrives while the emulator has nothing left to parse.
  begin(now: number): void {
    this.quietBefore = now - this.idleSince;
  }

  // The burst of `bytes` has been parsed; whether to draw it now.
  end(bytes: number, now: number): boolean {
    this.idleSince = now;
    return bytes <= DRAW_AT_ONCE_BYTES && this.quietBefore >= QUIET_MS;
  }
}

// How often the page tells the back end how much output it has parsed: each report lets the back
// end send that much more, so one every few frames of a burst keeps the output flowing.
export const PARSED_REPORT_BYTES = 64 << 10;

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
// one, since the back end hands a send it cannot write at once to a pool and would otherwise write
// them in any order. Text typed while a send is under way joins the next message; of several resizes waiting,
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
