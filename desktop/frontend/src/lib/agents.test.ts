import assert from "node:assert/strict";
import { test } from "node:test";
import { NOTHING_FOLLOWED, applyEvent, fromSnapshot, receive, summarize, unfollow, type Followed, type StreamMessage } from "./agents";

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

// Two machines whose panes share ids, as two multiplexers' counters do.
const here = { panes: [{ pane_id: "pane-1", terminal_id: "term-1", agent: "claude", agent_status: "working" }] };
const there = {
  workspaces: [{ workspace_id: "ws-1", label: "far" }],
  panes: [
    { pane_id: "pane-1", terminal_id: "term-1", workspace_id: "ws-1", agent: "codex", agent_status: "idle" },
    { pane_id: "pane-2", terminal_id: "term-2", workspace_id: "ws-1", agent: "claude", agent_status: "done" },
  ],
};
const states = (f: Followed) => [...f.agents.values()].map((a) => `${a.machineId}/${a.paneId}:${a.agent}:${a.status}`).sort();
const follow = (messages: [string, StreamMessage][], from: Followed = NOTHING_FOLLOWED) =>
  messages.reduce((f, [machine, m]) => receive(f, machine, m), from);

test("each machine's snapshots and events change that machine's agents only", () => {
  let f = follow([
    ["local", { kind: "connecting" }],
    ["loop", { kind: "connecting" }],
    ["local", { kind: "snapshot", snapshot: here }],
    ["loop", { kind: "snapshot", snapshot: there }],
  ]);
  assert.deepEqual(states(f), ["local/pane-1:claude:working", "loop/pane-1:codex:idle", "loop/pane-2:claude:done"]);
  assert.equal(f.agents.get("loop/pane-2")!.workspace, "far");

  f = follow([
    ["loop", { kind: "event", event: "pane.agent_status_changed", data: { pane_id: "pane-1", agent: "codex", status: "blocked" } }],
    ["loop", { kind: "event", event: "pane.closed", data: { pane_id: "pane-2" } }],
  ], f);
  assert.deepEqual(states(f), ["local/pane-1:claude:working", "loop/pane-1:codex:blocked"]);

  // A fresh snapshot of one machine replaces its agents, whatever events said before.
  f = receive(f, "local", { kind: "snapshot", snapshot: { panes: [] } });
  assert.deepEqual(states(f), ["loop/pane-1:codex:blocked"]);
  assert.deepEqual([...f.links].map(([id, l]) => [id, l.state]), [["local", "live"], ["loop", "live"]]);
});

test("a machine that stops answering loses its agents and keeps its last snapshot; the others keep theirs", () => {
  const live = follow([["local", { kind: "snapshot", snapshot: here }], ["loop", { kind: "snapshot", snapshot: there }]]);
  for (const kind of ["reconnecting", "mismatch"]) {
    const lost = receive(live, "loop", { kind, reason: kind === "reconnecting" ? "mulvo closed the connection" : undefined });
    assert.deepEqual(states(lost), ["local/pane-1:claude:working"], kind);
    assert.equal(lost.agents.get("local/pane-1"), live.agents.get("local/pane-1"), kind);
    assert.equal(lost.snapshots.get("loop"), there, kind);
    assert.deepEqual(lost.links.get("loop"), { state: "reconnecting", error: kind === "reconnecting" ? "mulvo closed the connection" : null }, kind);
    assert.deepEqual(lost.links.get("local"), { state: "live", error: null }, kind);

    // Its stream's next attempt keeps the reason shown; the snapshot after it brings the agents back.
    const again = follow([["loop", { kind: "connecting" }], ["loop", { kind: "snapshot", snapshot: there }]], lost);
    assert.equal(receive(lost, "loop", { kind: "connecting" }).links.get("loop")!.error, lost.links.get("loop")!.error, kind);
    assert.deepEqual(states(again), states(live), kind);
    assert.deepEqual(again.links.get("loop"), { state: "live", error: null }, kind);
  }
});

test("a machine no longer followed leaves nothing behind, and messages that change nothing keep the same value", () => {
  const f = follow([["local", { kind: "snapshot", snapshot: here }], ["loop", { kind: "snapshot", snapshot: there }]]);
  const gone = unfollow(f, "loop");
  assert.deepEqual(states(gone), ["local/pane-1:claude:working"]);
  assert.deepEqual([...gone.snapshots.keys()], ["local"]);
  assert.deepEqual([...gone.links.keys()], ["local"]);
  assert.equal(unfollow(gone, "loop"), gone);

  const same: [string, StreamMessage][] = [
    ["loop", { kind: "event", event: "pane.focused", data: { pane_id: "pane-1" } }],
    ["loop", { kind: "event", event: "pane.agent_status_changed", data: { pane_id: "pane-1", agent: "codex", status: "idle" } }],
    ["loop", { kind: "unknown" }],
    ["loop", { kind: "event" }],
  ];
  for (const [machine, m] of same) assert.equal(receive(f, machine, m), f, JSON.stringify(m));
  const down = receive(f, "loop", { kind: "reconnecting", reason: "no route" });
  assert.equal(receive(down, "loop", { kind: "reconnecting", reason: "no route" }), down);
});
