import assert from "node:assert/strict";
import { test } from "node:test";
import { applyEvent, fromSnapshot, summarize } from "./agents";

const snapshot = {
  workspaces: [{ workspace_id: "w1", label: "api" }],
  panes: [
    { pane_id: "p1", terminal_id: "t1", workspace_id: "w1", agent: "claude", agent_status: "working" },
    { pane_id: "p2", terminal_id: "t2", workspace_id: "w1", agent: null, agent_status: "unknown" },
    { pane_id: "p3", terminal_id: "t3", workspace_id: "w1", agent: "codex", agent_status: "idle" },
  ],
};

test("only panes that run an agent count, with their workspace", () => {
  const agents = fromSnapshot("local", snapshot);
  assert.deepEqual([...agents.keys()], ["local/p1", "local/p3"]);
  assert.equal(agents.get("local/p1")!.workspace, "api");
});

test("the face follows the most urgent agent", () => {
  let agents: ReturnType<typeof fromSnapshot> | Map<string, never> = fromSnapshot("local", snapshot);
  assert.equal(summarize(agents).face, "working");
  agents = applyEvent(agents, "local", "pane.agent_status_changed", { pane_id: "p3", terminal_id: "t3", agent: "codex", status: "blocked" }) as typeof agents;
  const s = summarize(agents);
  assert.equal(s.face, "needs");
  assert.deepEqual(s.needs.map((a) => a.paneId), ["p3"]);
  agents = applyEvent(agents, "local", "pane.agent_status_changed", { pane_id: "p3", agent: null, status: null }) as typeof agents;
  agents = applyEvent(agents, "local", "pane.agent_status_changed", { pane_id: "p1", agent: "claude", status: "done" }) as typeof agents;
  assert.equal(summarize(agents).face, "done");
  agents = applyEvent(agents, "local", "pane.closed", { pane_id: "p1" }) as typeof agents;
  assert.equal(summarize(agents).face, "idle");
});

test("an event that changes nothing keeps the same map", () => {
  const agents = fromSnapshot("local", snapshot);
  assert.equal(applyEvent(agents, "local", "pane.agent_status_changed", { pane_id: "p1", agent: "claude", status: "working" }), agents);
  assert.equal(applyEvent(agents, "local", "pane.focused", { pane_id: "p1" }), agents);
  assert.equal(applyEvent(agents, "local", "pane.closed", { pane_id: "nope" }), agents);
});
