// The workspace screen's machines and their workspaces and panes. Every machine is followed
// through the agents store's live streams: each machine's snapshot seeds its tree, and an event
// that changes names or structure reads a fresh snapshot of that machine. Every change goes
// through the multiplexer's guarded commands; a failure rejects with the command's own text.
import { computed, effect, signal } from "@preact/signals";
import { call, errorCode, errorText } from "../api/client";
import type { Json } from "../api/records";
import { buildTree, needsSnapshot, type FullSnapshot, type WorkspaceNode } from "../lib/workspaces";
import { agents, followMachines, links, onStreamEvent, snapshots } from "./agents";

export const LOCAL = "local";

export interface Machine {
  id: string;
  label: string;
  online: boolean;
  detail: string;
}

export const localLabel = signal("This computer");
// The enabled machines of the catalogue as last listed, with whether they answered then.
const listed = signal<Machine[]>([]);
// This computer, then the listed machines: a machine whose stream is live is online, one whose
// stream lost it is offline with the stream's reason; before its stream tells, the listing's word.
export const machines = computed<Machine[]>(() => {
  const state = links.value;
  return [
    { id: LOCAL, label: localLabel.value, online: true, detail: "" },
    ...listed.value.map((m) => {
      const link = state.get(m.id);
      if (link?.state === "live") return { ...m, online: true, detail: "" };
      if (link?.state === "reconnecting") return { ...m, online: false, detail: link.error ?? m.detail };
      return m;
    }),
  ];
});
const trees = signal<ReadonlyMap<string, FullSnapshot>>(new Map());
export const machineErrors = signal<ReadonlyMap<string, string>>(new Map());

// The `machine` argument of the commands: none for this computer.
export const machineArg = (id: string): string | null => (id === LOCAL ? null : id);

// Each machine's workspaces with the agent in each pane: while the machine's stream is live its
// agents are the stream's, event by event; while it does not answer, what its agents do is unknown.
export const workspaces = computed(() => {
  const live = agents.value;
  const state = links.value;
  const out = new Map<string, WorkspaceNode[]>();
  for (const m of machines.value) {
    const tree = buildTree(trees.value.get(m.id) ?? {});
    const link = state.get(m.id)?.state;
    for (const w of tree)
      for (const p of w.panes) {
        if (link === "live") {
          const a = live.get(`${m.id}/${p.paneId}`);
          p.agent = a?.agent ?? null;
          p.status = a?.status ?? "idle";
        } else if (link === "reconnecting" && p.agent) {
          p.status = "unknown";
        }
      }
    out.set(m.id, tree);
  }
  return out;
});

// Reads the maps it replaces with peek(): called from the effect that follows the stream, a
// tracked read would make that effect depend on what it writes (a cycle the signals refuse).
function setTree(machineId: string, snapshot: FullSnapshot): void {
  trees.value = new Map(trees.peek()).set(machineId, snapshot);
  if (machineErrors.peek().has(machineId)) {
    const next = new Map(machineErrors.peek());
    next.delete(machineId);
    machineErrors.value = next;
  }
}

// Reads one machine's snapshot now. Reads for the same machine do not overlap: one asked for
// while another runs happens once after it.
const reading = new Map<string, { again: boolean }>();
export async function refresh(machineId: string): Promise<void> {
  const running = reading.get(machineId);
  if (running) {
    running.again = true;
    return;
  }
  const state = { again: true };
  reading.set(machineId, state);
  try {
    while (state.again) {
      state.again = false;
      try {
        const reply = (await call("mulvo_call", { machine: machineArg(machineId), method: "session.snapshot", params: {} })) as
          { snapshot?: FullSnapshot };
        setTree(machineId, reply.snapshot ?? (reply as FullSnapshot));
      } catch (e) {
        machineErrors.value = new Map(machineErrors.peek()).set(machineId, String(e));
      }
    }
  } finally {
    reading.delete(machineId);
  }
}

// Loads the machine list, follows every enabled machine (and subscribes again to those of `renew`,
// whose stream was ended) and reads the snapshot of each machine whose stream is not live yet.
// Safe to call again (the screen does on every visit); a list that cannot be read keeps the
// machines as they were.
let started = false;
export async function load(renew: readonly string[] = []): Promise<void> {
  if (!started) {
    started = true;
    const applied = new Map<string, unknown>();
    effect(() => {
      for (const [id, s] of snapshots.value) {
        if (applied.get(id) === s) continue;
        applied.set(id, s);
        setTree(id, s as FullSnapshot);
      }
    });
    onStreamEvent((machineId, event) => {
      if (needsSnapshot(event)) void refresh(machineId);
    });
  }
  const [label, list] = await Promise.all([
    call("local_label").catch(() => "This computer"),
    call("machines_list").catch(() => null),
  ]);
  localLabel.value = label;
  if (list) {
    const enabled = list.filter((m) => m.enabled);
    listed.value = enabled.map((m) => ({ id: m.id, label: m.label, online: m.online === true, detail: m.detail ?? "" }));
    followMachines(enabled.map((m) => m.id), renew);
  }
  await Promise.all(machines.peek().filter((m) => links.peek().get(m.id)?.state !== "live").map((m) => refresh(m.id)));
}

async function method(machineId: string, name: string, params: Record<string, Json>): Promise<Json> {
  const result = await call("mulvo_call", { machine: machineArg(machineId), method: name, params });
  void refresh(machineId);
  return result;
}

// The pane a creating method made: its result's root pane (a new workspace or tab) or pane (a split).
type Made = { root_pane?: { pane_id?: string; terminal_id?: string }; pane?: { pane_id?: string; terminal_id?: string } } | null;
function madePane(result: Json): { paneId: string; terminalId: string } | null {
  const made = (result as Made)?.root_pane ?? (result as Made)?.pane;
  return made?.pane_id && made.terminal_id ? { paneId: made.pane_id, terminalId: made.terminal_id } : null;
}

// A new workspace; resolves with the terminal of its first pane.
export async function createWorkspace(machineId: string, label: string): Promise<{ paneId: string; terminalId: string } | null> {
  const params: Record<string, Json> = label.trim() ? { label: label.trim() } : {};
  return madePane(await method(machineId, "workspace.create", params));
}

// The machines whose multiplexer has no tabs, with its reason: its refusal of "tab.create" as
// unsupported, which tells that it will refuse every workspace's.
export const noTabs = signal<ReadonlyMap<string, string>>(new Map());

// A new tab in a workspace; resolves with the terminal of its first pane, or null when the
// machine's multiplexer has no tabs (noted in `noTabs`).
export async function createTab(machineId: string, workspaceId: string): Promise<{ paneId: string; terminalId: string } | null> {
  try {
    return madePane(await method(machineId, "tab.create", { workspace_id: workspaceId }));
  } catch (e) {
    if (errorCode(e) !== "unsupported") throw e;
    noTabs.value = new Map(noTabs.peek()).set(machineId, errorText(e).replace(/^unsupported: /, ""));
    return null;
  }
}

export async function renameWorkspace(machineId: string, workspaceId: string, label: string): Promise<void> {
  await method(machineId, "workspace.rename", { workspace_id: workspaceId, label });
}

export async function renamePane(machineId: string, paneId: string, label: string): Promise<void> {
  await method(machineId, "pane.rename", { pane_id: paneId, label });
}

export async function splitPane(machineId: string, paneId: string): Promise<{ paneId: string; terminalId: string } | null> {
  return madePane(await method(machineId, "pane.split", { pane_id: paneId }));
}

// Closes a pane, a tab or a workspace under the close guard: the terminal id names what the
// person saw, so a target that changed meanwhile is refused rather than closed.
export async function close(machineId: string, kind: "pane" | "tab" | "workspace", id: string, terminalId: string): Promise<void> {
  await call("mulvo_close", { machine: machineArg(machineId), kind, id, terminalId });
  void refresh(machineId);
}

// The last lines of a pane as plain text, for showing a waiting agent's question.
export async function readPane(machineId: string, paneId: string, lines: number): Promise<string> {
  const result = (await call("mulvo_call", {
    machine: machineArg(machineId),
    method: "pane.read_passive",
    params: { pane_id: paneId, source: "recent", lines, format: "text", strip_ansi: true },
  })) as { read?: { text?: string } } | null;
  return result?.read?.text ?? "";
}

export async function answer(machineId: string, paneId: string, allow: boolean, expect: string): Promise<void> {
  await call("pane_answer", { machine: machineArg(machineId), paneId, allow, expect });
}
