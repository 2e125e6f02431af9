import assert from "node:assert/strict";
import { test } from "node:test";
import { buildTree, matchPanes, needsSnapshot, tabName, workspaceName, type SwitchEntry } from "./workspaces";

const snapshot = {
  workspaces: [
    { workspace_id: "ws-2", number: 2, label: "", focused: true },
    { workspace_id: "ws-1", number: 1, label: "api", worktree: { repo_name: "api", checkout_path: "/src/api-fix", is_linked_worktree: true } },
  ],
  tabs: [
    { tab_id: "tab-b", workspace_id: "ws-1", number: 2 },
    { tab_id: "tab-a", workspace_id: "ws-1", number: 1 },
    { tab_id: "tab-c", workspace_id: "ws-2", number: 1 },
  ],
  panes: [
    { pane_id: "pane-3", terminal_id: "t3", workspace_id: "ws-1", tab_id: "tab-b", title: "vim", agent: null, agent_status: "unknown" },
    { pane_id: "pane-1", terminal_id: "t1", workspace_id: "ws-1", tab_id: "tab-a", label: "server", title: "node", agent: "claude", agent_status: "blocked" },
    { pane_id: "pane-2", terminal_id: "t2", workspace_id: "ws-2", tab_id: "tab-c", focused: true, agent: "codex", agent_status: "sleeping" },
  ],
};

test("the snapshot folds into workspaces in number order with panes in tab order", () => {
  const tree = buildTree(snapshot);
  assert.deepEqual(tree.map((w) => [workspaceName(w), w.panes.map((p) => p.paneId)]), [
    ["api", ["pane-1", "pane-3"]],
    ["Workspace 2", ["pane-2"]],
  ]);
  assert.deepEqual(tree[0]!.worktree, { repo: "api", path: "/src/api-fix", linked: true });
  const [server, vim] = tree[0]!.panes;
  assert.deepEqual([server!.name, server!.agent, server!.status], ["server", "claude", "blocked"]);
  assert.deepEqual([vim!.name, vim!.agent, vim!.status], ["vim", null, "idle"]);
  // A state word the page does not know reads as unknown; a pane with nothing to call it by shows its id.
  assert.deepEqual([tree[1]!.panes[0]!.name, tree[1]!.panes[0]!.status], ["pane-2", "unknown"]);
  assert.deepEqual(buildTree({}), []);
});

test("each workspace lists its tabs in number order with their panes; panes of an unlisted tab gather first", () => {
  const tabs = (snap: Parameters<typeof buildTree>[0]) =>
    buildTree(snap).map((w) => w.tabs.map((t) => [t.tabId, tabName(t), t.panes.map((p) => p.paneId)]));
  assert.deepEqual(tabs(snapshot), [
    [["tab-a", "Tab 1", ["pane-1"]], ["tab-b", "Tab 2", ["pane-3"]]],
    [["tab-c", "Tab 1", ["pane-2"]]],
  ]);
  const stray = {
    ...snapshot,
    tabs: [...snapshot.tabs, { tab_id: "tab-d", workspace_id: "ws-1", number: 3, label: "logs" }],
    panes: [...snapshot.panes, { pane_id: "pane-9", terminal_id: "t9", workspace_id: "ws-1", tab_id: "gone" }],
  };
  // An empty tab stays listed; the stray pane leads both the tab groups and the flat order.
  assert.deepEqual(tabs(stray)[0], [["", "Other panes", ["pane-9"]], ["tab-a", "Tab 1", ["pane-1"]], ["tab-b", "Tab 2", ["pane-3"]], ["tab-d", "logs", []]]);
  assert.deepEqual(buildTree(stray)[0]!.panes.map((p) => p.paneId), ["pane-9", "pane-1", "pane-3"]);
});

test("names and structure changes ask for a new snapshot; agent changes and focus do not", () => {
  for (const e of ["workspace.renamed", "workspace.closed", "pane.updated", "tab.created", "worktree.created"]) assert.ok(needsSnapshot(e), e);
  for (const e of ["pane.agent_status_changed", "pane.agent_detected", "pane.focused", "layout.updated"]) assert.ok(!needsSnapshot(e), e);
});

test("the quick switcher finds panes by any name, best match first", () => {
  const entries: SwitchEntry[] = [];
  for (const w of buildTree(snapshot))
    for (const pane of w.panes) entries.push({ machineId: "local", machineLabel: "Laptop", workspace: workspaceName(w), pane });
  const ids = (q: string) => matchPanes(entries, q).map((e) => e.pane.paneId);
  assert.deepEqual(ids(""), ["pane-1", "pane-3", "pane-2"]);
  assert.deepEqual(ids("VIM"), ["pane-3"]);
  assert.deepEqual(ids("api"), ["pane-1", "pane-3"]);
  assert.deepEqual(ids("api ser"), ["pane-1"]);
  assert.deepEqual(ids("laptop"), ["pane-1", "pane-3", "pane-2"]);
  assert.deepEqual(ids("codex"), ["pane-2"]);
  // A pane whose own name starts with or holds the query comes before one found by other names.
  assert.deepEqual(ids("a"), ["pane-2", "pane-1", "pane-3"]);
  assert.deepEqual(ids("s"), ["pane-1", "pane-2"]);
  assert.deepEqual(ids("nothing"), []);
});
