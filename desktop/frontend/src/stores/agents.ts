// The agents running in the multiplexer's panes and what each is doing. The main window follows
// this computer's multiplexer live (`mulvo_subscribe`, one subscription per machine); the tray
// and the island, which cannot share it, read snapshots when they show. The workspace screen
// extends this store with workspaces, panes and other machines.
import { computed, signal } from "@preact/signals";
import { call, channel } from "../api/client";
import { applyEvent, fromSnapshot, summarize, type Agents, type Snapshot } from "../lib/agents";

export const agents = signal<Agents>(new Map());
export const summary = computed(() => summarize(agents.value));

export type Link = "idle" | "connecting" | "live" | "reconnecting";
export const link = signal<Link>("idle");
export const linkError = signal<string | null>(null);

// The last snapshot of each followed machine as it came, and listeners for the stream's events:
// the workspace screen builds on these rather than opening a second subscription, which would
// supersede this one.
export const snapshots = signal<ReadonlyMap<string, unknown>>(new Map());
const eventListeners = new Set<(machineId: string, event: string, data: Record<string, unknown>) => void>();
export function onStreamEvent(fn: (machineId: string, event: string, data: Record<string, unknown>) => void): () => void {
  eventListeners.add(fn);
  return () => eventListeners.delete(fn);
}

interface StreamMessage {
  kind?: string;
  snapshot?: Snapshot;
  event?: string;
  data?: Record<string, unknown>;
  reason?: string;
}

// Follows this computer's multiplexer until the page goes away; the back end reconnects by itself.
export async function follow(machineId = "local"): Promise<void> {
  const ch = channel((m) => {
    const msg = m as StreamMessage;
    switch (msg.kind) {
      case "connecting":
        link.value = "connecting";
        break;
      case "snapshot":
        link.value = "live";
        linkError.value = null;
        agents.value = fromSnapshot(machineId, msg.snapshot ?? {});
        snapshots.value = new Map(snapshots.value).set(machineId, msg.snapshot ?? {});
        break;
      case "event":
        if (msg.event) {
          agents.value = applyEvent(agents.value, machineId, msg.event, msg.data ?? {});
          for (const fn of eventListeners) fn(machineId, msg.event, msg.data ?? {});
        }
        break;
      case "reconnecting":
      case "mismatch":
        link.value = "reconnecting";
        linkError.value = msg.reason ?? null;
        break;
    }
  });
  if (!ch) return;
  try {
    await call("mulvo_subscribe", { onEvent: ch });
  } catch (e) {
    link.value = "reconnecting";
    linkError.value = String(e);
  }
}

// Reads the snapshot of this computer and of every enabled machine once.
export async function readSnapshots(): Promise<void> {
  const machines = await call("machines_list").catch(() => []);
  const targets: (string | null)[] = [null, ...machines.filter((m) => m.enabled).map((m) => m.id)];
  const next = new Map<string, ReturnType<typeof fromSnapshot> extends Map<string, infer V> ? V : never>();
  await Promise.all(targets.map(async (machine) => {
    try {
      const reply = (await call("mulvo_call", { machine, method: "session.snapshot", params: {} })) as
        { snapshot?: Snapshot } & Snapshot;
      for (const [k, v] of fromSnapshot(machine ?? "local", reply.snapshot ?? reply)) next.set(k, v);
    } catch {
      // a machine that does not answer shows no agents
    }
  }));
  agents.value = next;
}
