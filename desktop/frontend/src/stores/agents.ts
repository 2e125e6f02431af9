// The agents running in the multiplexers' panes and what each is doing. The main window follows
// this computer and every enabled machine of the catalogue live (`mulvo_subscribe`, one
// subscription per machine), merging each machine's snapshots and events into its own part; the
// tray and the island, which cannot share those subscriptions, read snapshots when they show. The
// workspace screen extends this store with workspaces, panes and the machines' names.
import { computed, signal } from "@preact/signals";
import { call, channel, errorText } from "../api/client";
import {
  NOTHING_FOLLOWED, fromSnapshot, receive, summarize, unfollow, type AgentPane, type Agents, type Followed, type Snapshot, type StreamMessage,
} from "../lib/agents";

export type { Link } from "../lib/agents";

const LOCAL = "local";
const followed = signal<Followed>(NOTHING_FOLLOWED);
// Set by the tray and the island, which read snapshots instead of following.
const read = signal<Agents | null>(null);

export const agents = computed(() => read.value ?? followed.value.agents);
export const summary = computed(() => summarize(agents.value));

// How each followed machine's stream stands, and this computer's alone.
export const links = computed(() => followed.value.links);
export const link = computed(() => links.value.get(LOCAL)?.state ?? "idle");
export const linkError = computed(() => links.value.get(LOCAL)?.error ?? null);

// The last snapshot of each followed machine as it came, and listeners for the streams' events:
// the workspace screen builds on these rather than opening second subscriptions, which would
// supersede these.
export const snapshots = computed<ReadonlyMap<string, unknown>>(() => followed.value.snapshots);
const eventListeners = new Set<(machineId: string, event: string, data: Record<string, unknown>) => void>();
export function onStreamEvent(fn: (machineId: string, event: string, data: Record<string, unknown>) => void): () => void {
  eventListeners.add(fn);
  return () => eventListeners.delete(fn);
}

// The subscription that speaks for each followed machine: messages of an older one (superseded,
// or of a machine no longer followed) are dropped.
const following = new Map<string, number>();
let subscriptions = 0;

function apply(machineId: string, message: StreamMessage): void {
  const before = followed.peek();
  const after = receive(before, machineId, message);
  if (after !== before) followed.value = after;
}

// Follows one machine's multiplexer (this computer's by default) until the page goes away or the
// machine is no longer followed; the back end reconnects by itself while it does not answer. A
// second call subscribes again, which supersedes the first.
export async function follow(machineId = LOCAL): Promise<void> {
  const mine = ++subscriptions;
  following.set(machineId, mine);
  const ch = channel((m) => {
    if (following.get(machineId) !== mine) return;
    const message = m as StreamMessage;
    apply(machineId, message);
    if (message.kind === "event" && message.event)
      for (const fn of eventListeners) fn(machineId, message.event, message.data ?? {});
  });
  if (!ch) return;
  try {
    await call("mulvo_subscribe", { machine: machineId === LOCAL ? null : machineId, onEvent: ch });
  } catch (e) {
    // No stream runs: the machine shows why, and the next `followMachines` asks again.
    if (following.get(machineId) !== mine) return;
    following.delete(machineId);
    apply(machineId, { kind: "reconnecting", reason: errorText(e) });
  }
}

// Follows this computer and exactly the machines `ids`: a machine not followed yet (or whose
// subscription was refused) is subscribed, one no longer listed is dropped with everything known
// of it, and those in `renew` subscribe again (their old stream was ended).
export function followMachines(ids: readonly string[], renew: readonly string[] = []): void {
  const want = new Set([LOCAL, ...ids]);
  for (const id of new Set([...following.keys(), ...followed.peek().links.keys()])) {
    if (want.has(id)) continue;
    following.delete(id);
    followed.value = unfollow(followed.peek(), id);
  }
  for (const id of want) if (!following.has(id) || renew.includes(id)) void follow(id);
}

// Follows this computer at once, then every enabled machine of the catalogue (listing it waits
// for each machine's answer). It only adds: the workspace screen, which lists the catalogue
// again after each change, may have seen a newer one meanwhile.
export async function followAll(): Promise<void> {
  void follow(LOCAL);
  const machines = await call("machines_list").catch(() => null);
  for (const m of machines ?? []) if (m.enabled && !following.has(m.id)) void follow(m.id);
}

// Reads the snapshot of this computer and of every enabled machine once.
export async function readSnapshots(): Promise<void> {
  const machines = await call("machines_list").catch(() => []);
  const targets: (string | null)[] = [null, ...machines.filter((m) => m.enabled).map((m) => m.id)];
  const next = new Map<string, AgentPane>();
  await Promise.all(targets.map(async (machine) => {
    try {
      const reply = (await call("mulvo_call", { machine, method: "session.snapshot", params: {} })) as
        { snapshot?: Snapshot } & Snapshot;
      for (const [k, v] of fromSnapshot(machine ?? "local", reply.snapshot ?? reply)) next.set(k, v);
    } catch {
      // a machine that does not answer shows no agents
    }
  }));
  read.value = next;
}
