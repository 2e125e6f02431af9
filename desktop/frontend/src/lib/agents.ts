// Agents as the multiplexer reports them: a snapshot, then events that change one pane, machine
// by machine. Pure functions over plain records; the agents store feeds them and the tray, island
// and notices read the summary.

export type AgentStatus = "idle" | "working" | "blocked" | "done" | "unknown";

export interface AgentPane {
  machineId: string;
  paneId: string;
  terminalId: string;
  workspaceId: string;
  agent: string;
  status: AgentStatus;
  title: string;
  workspace: string;
}

export type Agents = ReadonlyMap<string, AgentPane>;

interface SnapshotPane {
  pane_id: string;
  terminal_id?: string;
  workspace_id?: string;
  agent?: string | null;
  display_agent?: string | null;
  agent_status?: string;
  title?: string | null;
  label?: string | null;
  terminal_title_stripped?: string | null;
}
export interface Snapshot {
  workspaces?: { workspace_id: string; label?: string }[];
  panes?: SnapshotPane[];
}

const STATUSES: AgentStatus[] = ["idle", "working", "blocked", "done"];
function status(word: unknown): AgentStatus {
  return STATUSES.includes(word as AgentStatus) ? (word as AgentStatus) : "unknown";
}

const AGENT_NAMES: Record<string, string> = { claude: "Claude Code", codex: "Codex", cursor: "Cursor", gemini: "Gemini", agy: "Antigravity" };
export function agentName(id: string): string {
  return AGENT_NAMES[id] ?? id;
}

// The panes of a snapshot that run an agent, keyed by "machine/pane".
export function fromSnapshot(machineId: string, snapshot: Snapshot): Map<string, AgentPane> {
  const labels = new Map((snapshot.workspaces ?? []).map((w) => [w.workspace_id, w.label ?? ""]));
  const out = new Map<string, AgentPane>();
  for (const p of snapshot.panes ?? []) {
    const agent = p.display_agent || p.agent;
    if (!agent) continue;
    const workspaceId = p.workspace_id ?? "";
    out.set(`${machineId}/${p.pane_id}`, {
      machineId,
      paneId: p.pane_id,
      terminalId: p.terminal_id ?? "",
      workspaceId,
      agent,
      status: status(p.agent_status),
      title: p.label || p.title || p.terminal_title_stripped || "",
      workspace: labels.get(workspaceId) ?? "",
    });
  }
  return out;
}

// One event of the multiplexer applied; the same map when nothing changed.
export function applyEvent(agents: Agents, machineId: string, event: string, data: Record<string, unknown>): Agents {
  const paneId = typeof data.pane_id === "string" ? data.pane_id : undefined;
  if (!paneId) return agents;
  const key = `${machineId}/${paneId}`;
  const current = agents.get(key);
  if (event === "pane.closed" || event === "pane.exited") {
    if (!current) return agents;
    const next = new Map(agents);
    next.delete(key);
    return next;
  }
  if (event === "pane.agent_status_changed" || event === "pane.agent_detected") {
    const agent = typeof data.agent === "string" ? data.agent : null;
    if (!agent) {
      if (!current) return agents;
      const next = new Map(agents);
      next.delete(key);
      return next;
    }
    const updated: AgentPane = {
      machineId,
      paneId,
      terminalId: typeof data.terminal_id === "string" ? data.terminal_id : current?.terminalId ?? "",
      workspaceId: current?.workspaceId ?? "",
      agent,
      status: event === "pane.agent_status_changed" ? status(data.status) : current?.status ?? "unknown",
      title: current?.title ?? "",
      workspace: current?.workspace ?? "",
    };
    if (current && current.status === updated.status && current.agent === updated.agent) return agents;
    return new Map(agents).set(key, updated);
  }
  return agents;
}

// One machine's agents replaced by those of its snapshot; every other machine's are kept.
export function mergeSnapshot(agents: Agents, machineId: string, snapshot: Snapshot): Agents {
  const next = new Map<string, AgentPane>();
  for (const [key, pane] of agents) if (pane.machineId !== machineId) next.set(key, pane);
  for (const [key, pane] of fromSnapshot(machineId, snapshot)) next.set(key, pane);
  return next;
}

// One machine's agents dropped, as when it stops answering; the same map when it had none.
export function dropMachine(agents: Agents, machineId: string): Agents {
  if (![...agents.values()].some((a) => a.machineId === machineId)) return agents;
  const next = new Map<string, AgentPane>();
  for (const [key, pane] of agents) if (pane.machineId !== machineId) next.set(key, pane);
  return next;
}

// The live stream of one machine's multiplexer, as `mulvo_subscribe` sends it.
export interface StreamMessage {
  kind?: string;
  snapshot?: Snapshot;
  event?: string;
  data?: Record<string, unknown>;
  reason?: string;
}

// How a followed machine's stream stands: "live" from its first snapshot on, "reconnecting" (with
// why) while its multiplexer does not answer.
export type Link = "idle" | "connecting" | "live" | "reconnecting";
export interface MachineLink {
  state: Link;
  error: string | null;
}

// Everything the followed streams told, per machine: the agents of all of them, each machine's
// last snapshot as it came, and how each stream stands.
export interface Followed {
  agents: Agents;
  snapshots: ReadonlyMap<string, Snapshot>;
  links: ReadonlyMap<string, MachineLink>;
}
export const NOTHING_FOLLOWED: Followed = { agents: new Map(), snapshots: new Map(), links: new Map() };

function withLink(f: Followed, machineId: string, link: MachineLink): ReadonlyMap<string, MachineLink> {
  const current = f.links.get(machineId);
  if (current && current.state === link.state && current.error === link.error) return f.links;
  return new Map(f.links).set(machineId, link);
}

// One message of a machine's stream applied; the same value when nothing changed. A snapshot
// replaces that machine's agents only; a machine that stops answering loses its agents (nobody
// knows what they do) but keeps its last snapshot, and the other machines keep everything.
export function receive(f: Followed, machineId: string, message: StreamMessage): Followed {
  switch (message.kind) {
    case "connecting": {
      const links = withLink(f, machineId, { state: "connecting", error: f.links.get(machineId)?.error ?? null });
      return links === f.links ? f : { ...f, links };
    }
    case "snapshot": {
      const snapshot = message.snapshot ?? {};
      return {
        agents: mergeSnapshot(f.agents, machineId, snapshot),
        snapshots: new Map(f.snapshots).set(machineId, snapshot),
        links: withLink(f, machineId, { state: "live", error: null }),
      };
    }
    case "event": {
      if (!message.event) return f;
      const agents = applyEvent(f.agents, machineId, message.event, message.data ?? {});
      return agents === f.agents ? f : { ...f, agents };
    }
    case "reconnecting":
    case "mismatch": {
      const agents = dropMachine(f.agents, machineId);
      const links = withLink(f, machineId, { state: "reconnecting", error: message.reason ?? null });
      return agents === f.agents && links === f.links ? f : { ...f, agents, links };
    }
    default:
      return f;
  }
}

// Everything known of a machine dropped, as when it leaves the catalogue.
export function unfollow(f: Followed, machineId: string): Followed {
  if (!f.links.has(machineId) && !f.snapshots.has(machineId)) {
    const agents = dropMachine(f.agents, machineId);
    return agents === f.agents ? f : { ...f, agents };
  }
  const snapshots = new Map(f.snapshots);
  snapshots.delete(machineId);
  const links = new Map(f.links);
  links.delete(machineId);
  return { agents: dropMachine(f.agents, machineId), snapshots, links };
}

export type Face = "idle" | "working" | "needs" | "done";

export interface Summary {
  face: Face;
  needs: AgentPane[];
  working: AgentPane[];
  done: AgentPane[];
}

// The menu-bar face: anyone waiting for the user wins, then anyone working, then a finished one.
export function summarize(agents: Agents): Summary {
  const all = [...agents.values()];
  const needs = all.filter((a) => a.status === "blocked");
  const working = all.filter((a) => a.status === "working");
  const done = all.filter((a) => a.status === "done");
  const face: Face = needs.length ? "needs" : working.length ? "working" : done.length ? "done" : "idle";
  return { face, needs, working, done };
}

export function statusText(s: AgentStatus): string {
  switch (s) {
    case "blocked": return "Needs you";
    case "working": return "Working";
    case "done": return "Done";
    case "idle": return "Idle";
    default: return "Unknown";
  }
}
