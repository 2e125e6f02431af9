// The page's side of the shell's script bridge (`window.tamberly`), the one module that touches
// it. Outside the shell (a plain browser, the unit tests) every call fails plainly and events
// never arrive.

export interface BridgeChannel {
  id: number;
  onmessage: (message: unknown) => void;
  toJSON(): { channel: number };
  close(): void;
}

interface Bridge {
  invoke(name: string, args: unknown): Promise<unknown>;
  invokeCoded(name: string, args: unknown): Promise<unknown>;
  listen(event: string, fn: (e: { event: string; payload: unknown }) => void): () => void;
  Channel: new (onmessage?: (message: unknown) => void) => BridgeChannel;
}

declare global {
  interface Window {
    tamberly?: Bridge;
  }
}

function bridge(): Bridge | undefined {
  return typeof window === "object" ? window.tamberly : undefined;
}

export const inShell = (): boolean => bridge() !== undefined;

export function invokeRaw(name: string, args: unknown): Promise<unknown> {
  const b = bridge();
  if (!b) return Promise.reject("not running in Quillmore");
  return b.invoke(name, args);
}

// As `invokeRaw`, but a failure arrives as {error, code}: its text and its kind.
export function invokeCoded(name: string, args: unknown): Promise<unknown> {
  const b = bridge();
  if (!b) return Promise.reject({ error: "not running in Quillmore", code: "error" });
  return b.invokeCoded(name, args);
}

export function listenRaw(event: string, fn: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (e) => fn(e.payload));
}

// A channel whose messages the shell delivers as JSON texts or values; `onmessage` receives each.
export function openChannel(onmessage: (message: unknown) => void): BridgeChannel | undefined {
  const b = bridge();
  if (!b) return undefined;
  return new b.Channel(onmessage);
}
