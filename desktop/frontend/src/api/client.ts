// The typed client of the command interface: every command by name with its argument object
// (from the dispatcher's own table) and its reply, the events, the shell's own window
// operations and the per-call channels. Components and stores use this module, never the bridge.
import type { CommandArgs, CommandName } from "@generated/commands";
import { invokeCoded, invokeRaw, listenRaw, openChannel } from "./bridge";
import type { ChannelRef, Events, Replies } from "./records";

type ArgsOf<K extends CommandName> = CommandArgs[K];
// Commands without arguments may be called without an argument object.
type CallArgs<K extends CommandName> = ArgsOf<K> extends Record<string, never> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

// A command's failure: its text exactly as the command wrote it (also what the failure reads as
// text), `code`, its kind, which screens decide on ("error" when nothing more is known), and
// `partial`, what the command could still read, in the form of its reply (undefined for none).
export class CallError extends Error {
  constructor(message: string, readonly code: string = "error", readonly partial?: unknown) {
    super(message);
  }
  override toString(): string {
    return this.message;
  }
}

// The shell's rejection as a failure.
export function callError(e: unknown): CallError {
  if (e instanceof CallError) return e;
  if (e && typeof e === "object" && typeof (e as { error?: unknown }).error === "string") {
    const { error, code, partial } = e as { error: string; code?: unknown; partial?: unknown };
    return new CallError(error, typeof code === "string" && code ? code : "error", partial ?? undefined);
  }
  return new CallError(errorText(e));
}

// The command's reply, or a rejection with its failure (a `CallError`).
export function call<K extends CommandName>(name: K, ...args: CallArgs<K>): Promise<Replies[K]> {
  return invokeCoded(name, args[0] ?? {}).then(
    (v) => v as Replies[K],
    (e) => Promise.reject(callError(e)),
  );
}

// The text of a failed call.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The kind of a failed call: its code, "error" for anything that carries none.
export function errorCode(e: unknown): string {
  return e instanceof CallError ? e.code : "error";
}

export function on<E extends keyof Events>(event: E, fn: (payload: Events[E]) => void): () => void {
  return listenRaw(event, (p) => fn(p as Events[E]));
}

// A channel for a streaming command; each message arrives parsed when it is JSON text. `close`
// forgets it once nothing more is wanted from it, so that its handler can be collected.
export interface Channel extends ChannelRef {
  readonly id: number;
  close(): void;
}
export function channel(onmessage: (message: unknown) => void): Channel | undefined {
  return openChannel((m) => {
    if (typeof m === "string") {
      try {
        onmessage(JSON.parse(m));
        return;
      } catch {
        // not JSON: delivered as it is
      }
    }
    onmessage(m);
  });
}

// The shell's window operations that the pages may use. `label` names another window; absent,
// the calling one.
export type WindowLabel = "main" | "tray" | "island";
export const windows = {
  show: (label?: WindowLabel) => invokeRaw("plugin:window|show", label ? { label } : {}) as Promise<null>,
  hide: (label?: WindowLabel) => invokeRaw("plugin:window|hide", label ? { label } : {}) as Promise<null>,
  focus: (label?: WindowLabel) => invokeRaw("plugin:window|set_focus", label ? { label } : {}) as Promise<null>,
  unminimize: (label?: WindowLabel) => invokeRaw("plugin:window|unminimize", label ? { label } : {}) as Promise<null>,
  isVisible: (label?: WindowLabel) => invokeRaw("plugin:window|is_visible", label ? { label } : {}) as Promise<boolean>,
  isFocused: (label?: WindowLabel) => invokeRaw("plugin:window|is_focused", label ? { label } : {}) as Promise<boolean>,
  startDragging: () => invokeRaw("plugin:window|start_dragging", {}) as Promise<null>,
  // Moves the window with the pointer for a press that began in the page: the move starts only
  // while the primary button is still held, as a click released before the answer came would
  // otherwise leave the window following the pointer.
  async dragFromPress(e: MouseEvent): Promise<void> {
    if (e.button !== 0) return;
    if (await call("mouse_pressed")) await windows.startDragging();
  },
  // Brings the main window forward from any window: unminimised, shown, focused.
  async showMain(): Promise<void> {
    await windows.unminimize("main").catch(() => null);
    await windows.show("main").catch(() => null);
    await windows.focus("main").catch(() => null);
  },
};

// Events a page sends to the shell itself.
export const shell = {
  // The main window has drawn its first screen: the tray's and the island's pages, which share
  // its web process, load now instead of beside it.
  firstScreenDrawn: () =>
    invokeRaw("plugin:event|emit_to", { event: "first-screen-drawn", target: { kind: "App" }, payload: null }) as Promise<null>,
  // A terminal of this page gained (true) or lost (false) the keyboard: while one has it, every
  // key goes to it, none to the menu bar's shortcuts.
  terminalKeys: (on: boolean) =>
    invokeRaw("plugin:event|emit_to", { event: "terminal-keys", target: { kind: "App" }, payload: on }) as Promise<null>,
  // Starts the self-updater; its steps and outcome come back to every page as "update-status".
  checkForUpdates: () => invokeRaw("plugin:event|emit", { event: "update-check" }) as Promise<null>,
};

export const app = {
  name: () => invokeRaw("plugin:app|name", {}) as Promise<string>,
  version: () => invokeRaw("plugin:app|version", {}) as Promise<string>,
};
