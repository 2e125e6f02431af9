// A machine's workspaces as the workspace screen shows them: the multiplexer's flat snapshot
// lists (workspaces, tabs, panes) folded into a tree, which events call for a fresh snapshot, and
// the quick switcher's matching. Pure functions over plain records.
import { type AgentStatus } from "./agents";

interface SnapshotWorkspace {
  workspace_id: string;
  number?: number;
  label?: string;
  focused?: boolean;
  worktree?: { repo_name?: string; checkout_path?: string; is_linked_worktree?: boolean } | null;
}
interface SnapshotTab {
  tab_id: string;
  workspace_id: string;
  number?: number;
  label?: string;
}
interface SnapshotPane {
  pane_id: string;
  terminal_id?: string;
  workspace_id?: string;
  tab_id?: string;
  focused?: boolean;
  cwd?: string | null;
  label?: string | null;
  title?: string | null;
  terminal_title_stripped?: string | null;
  agent?: string | null;
  display_agent?: string | null;
  agent_status?: string;
}
export interface FullSnapshot {
  workspaces?: SnapshotWorkspace[];
  tabs?: SnapshotTab[];
  panes?: SnapshotPane[];
}

export interface PaneNode {
  paneId: string;
  terminalId: string;
  // The pane's own label when it has one, else what its program calls it, else its id.
  name: string;
  label: string;
  cwd: string;
  agent: string | null;
  status: AgentStatus;
  focused: boolean;
}
// A tab of a workspace with its panes. Panes whose tab the snapshot does not list gather in one
// group with an empty id, first (where the flat pane order puts them).
export interface TabNode {
  tabId: string;
  number: number;
  label: string;
  panes: PaneNode[];
}
export interface WorkspaceNode {
  workspaceId: string;
  number: number;
  label: string;
  focused: boolean;
  worktree: { repo: string; path: string; linked: boolean } | null;
  // Every pane, tab after tab; and the same panes by tab.
  panes: PaneNode[];
  tabs: TabNode[];
}

const STATUSES: AgentStatus[] = ["idle", "working", "blocked", "done"];

// The workspaces in their number order, each with its panes in tab order, then snapshot order,
// and its tabs in number order.
export function buildTree(snapshot: FullSnapshot): WorkspaceNode[] {
  const tabOrder = new Map((snapshot.tabs ?? []).map((t) => [t.tab_id, t.number ?? 0]));
  const byWorkspace = new Map<string, { pane: PaneNode; tab: number; tabId: string; at: number }[]>();
  (snapshot.panes ?? []).forEach((p, at) => {
    const ws = p.workspace_id ?? "";
    const agent = p.display_agent || p.agent || null;
    const label = p.label ?? "";
    const pane: PaneNode = {
      paneId: p.pane_id,
      terminalId: p.terminal_id ?? "",
      name: label || p.title || p.terminal_title_stripped || p.pane_id,
      label,
      cwd: p.cwd ?? "",
      agent,
      status: agent && STATUSES.includes(p.agent_status as AgentStatus) ? (p.agent_status as AgentStatus) : agent ? "unknown" : "idle",
      focused: p.focused === true,
    };
    const list = byWorkspace.get(ws) ?? [];
    const tabId = tabOrder.has(p.tab_id ?? "") ? p.tab_id! : "";
    list.push({ pane, tab: tabOrder.get(tabId) ?? 0, tabId, at });
    byWorkspace.set(ws, list);
  });
  const tabsOf = (workspaceId: string, panes: { pane: PaneNode; tabId: string }[]): TabNode[] => {
    const tabs: TabNode[] = (snapshot.tabs ?? [])
      .filter((t) => t.workspace_id === workspaceId)
      .map((t) => ({ tabId: t.tab_id, number: t.number ?? 0, label: t.label ?? "", panes: [] as PaneNode[] }))
      .sort((a, b) => a.number - b.number);
    const byId = new Map(tabs.map((t) => [t.tabId, t]));
    let loose: TabNode | null = null;
    for (const { pane, tabId } of panes) {
      let tab = byId.get(tabId);
      if (!tab) tab = loose ??= { tabId: "", number: 0, label: "", panes: [] };
      tab.panes.push(pane);
    }
    return loose ? [loose, ...tabs] : tabs;
  };
  return (snapshot.workspaces ?? [])
    .map((w) => {
      const panes = (byWorkspace.get(w.workspace_id) ?? []).sort((a, b) => a.tab - b.tab || a.at - b.at);
      return {
        workspaceId: w.workspace_id,
        number: w.number ?? 0,
        label: w.label ?? "",
        focused: w.focused === true,
        worktree: w.worktree
          ? { repo: w.worktree.repo_name ?? "", path: w.worktree.checkout_path ?? "", linked: w.worktree.is_linked_worktree === true }
          : null,
        panes: panes.map((e) => e.pane),
        tabs: tabsOf(w.workspace_id, panes),
      };
    })
    .sort((a, b) => a.number - b.number);
}

export function workspaceName(w: WorkspaceNode): string {
  return w.label || `Workspace ${w.number}`;
}

export function tabName(t: TabNode): string {
  return t.label || (t.tabId ? `Tab ${t.number}` : "Other panes");
}

// Events after which names or the set of workspaces and panes may differ from the snapshot held.
// Agent states are not among them: the agents store follows those event by event.
const STRUCTURAL = new Set([
  "workspace.created", "workspace.updated", "workspace.metadata_updated", "workspace.renamed", "workspace.moved",
  "workspace.reordered", "workspace.closed", "worktree.created", "worktree.opened", "worktree.removed",
  "tab.created", "tab.closed", "tab.renamed", "tab.moved",
  "pane.created", "pane.closed", "pane.updated", "pane.moved", "pane.exited",
]);
export function needsSnapshot(event: string): boolean {
  return STRUCTURAL.has(event);
}

// One entry of the quick switcher: a pane with the names it can be found by.
export interface SwitchEntry {
  machineId: string;
  machineLabel: string;
  workspace: string;
  pane: PaneNode;
}

// The entries whose pane, workspace or machine name holds every word of the query (any case),
// best first: a pane name that starts with the query, then one that holds it, then the rest; ties
// keep their order. An empty query lists everything.
export function matchPanes(entries: readonly SwitchEntry[], query: string): SwitchEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...entries];
  const words = q.split(/\s+/);
  const scored: { e: SwitchEntry; rank: number; at: number }[] = [];
  entries.forEach((e, at) => {
    const name = e.pane.name.toLowerCase();
    const hay = `${name} ${e.workspace.toLowerCase()} ${e.machineLabel.toLowerCase()} ${(e.pane.agent ?? "").toLowerCase()}`;
    if (!words.every((w) => hay.includes(w))) return;
    const rank = name.startsWith(q) ? 0 : name.includes(q) ? 1 : 2;
    scored.push({ e, rank, at });
  });
  return scored.sort((a, b) => a.rank - b.rank || a.at - b.at).map((s) => s.e);
}
