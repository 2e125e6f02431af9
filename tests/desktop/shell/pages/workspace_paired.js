// mulvo: yes
// sshd: yes
// program: test-app
// stdout: {"machine":"Loop","workspace":"remote","prompt":true,"output":"paired-42","terminals":0,"farWorkspace":"far","farAgent":"Claude Code · Needs you","switcher":{"workspace":"far","where":"Loop · Claude Code"},"question":true,"refusal":"the prompt changed","answered":true,"offline":{"near":true,"far":true,"farAgent":"Claude Code · Unknown","after":"after"},"back":true}
// A live terminal on a paired machine: a workspace made there through the dialog opens its first
// pane over SSH, a command typed in runs in that machine's shell and its output is painted in the
// terminal, and closing the workspace (confirmed) takes it and its terminal away. The machine is
// followed live: a workspace made and an agent started there by the machine's own hand show up
// without a reload, the quick switcher finds that agent's pane among both machines' panes, and its
// waiting question is answered from beside the terminal (a question that changed meanwhile is
// refused, then read again). When the machine's multiplexer stops,
// the machine shows offline with its last workspaces while this computer stays live; when it
// starts again the machine comes back by itself. (The test build runs it: its script may take
// longer than the program's, and this one waits on SSH many times.)
const SSH = 40;
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
// The machine list waits for each machine's multiplexer to answer over SSH.
const machine = await until(() => screen.querySelector(".ws-machine[data-machine=loop]"), "the paired machine", 40);
const out = { machine: machine.querySelector(".ws-machine-name").firstChild.textContent };
screen.querySelector("[data-testid=new-workspace]").click();
const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
name.value = "remote";
name.dispatchEvent(new Event("input", { bubbles: true }));
const select = document.querySelector("#new-workspace-machine");
select.value = "loop";
select.dispatchEvent(new Event("change", { bubbles: true }));
(await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();

const ws = await until(() => [...machine.querySelectorAll(".ws-workspace-name")].find((n) => n.textContent === "remote"),
  "the new workspace under the paired machine");
out.workspace = ws.textContent;
await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
out.prompt = true;

terminalPaste("echo paired-$((6*7))\n");
await until(() => terminalLines().some((l) => l.trim() === "paired-42"), "the command's output");
out.output = terminalLines().find((l) => l.trim() === "paired-42").trim();

machine.querySelector(`[aria-label="Close remote"]`).click();
(await until(() => button(document.querySelector(".dialog") ?? document, "Close workspace"), "the confirmation")).click();
await until(() => !machine.querySelector(".ws-workspace"), "the workspace to go");
out.terminals = await settled(() => screen.querySelectorAll("[data-testid=terminal]").length, (n) => n === 0);

const workspaceOf = (where, name) =>
  [...where.querySelectorAll(".ws-workspace")].find((w) => w.querySelector(".ws-workspace-name").textContent === name);
const paneState = (where, name) => workspaceOf(where, name)?.querySelector(".ws-pane .row-sub")?.textContent;
const local = screen.querySelector(".ws-machine[data-machine=local]");
await call("mulvo_call", { machine: null, method: "workspace.create", params: { label: "near" } });
await until(() => workspaceOf(local, "near"), "this computer's workspace");

// Made on the paired machine by its own hand: the tree follows without a reload.
await paired("workspace far");
out.farWorkspace = (await until(() => workspaceOf(machine, "far"), "the workspace made over there", SSH)).querySelector(".ws-workspace-name").textContent;
await paired("agent far");
out.farAgent = await until(() => paneState(machine, "far") === "Claude Code · Needs you" && paneState(machine, "far"), "the agent waiting over there", SSH);
const farPane = workspaceOf(machine, "far").querySelector(".ws-pane").dataset.pane;

// The quick switcher lists every machine's panes; two words find the agent's.
button(screen, "Go to pane…").click();
const find = await until(() => document.querySelector(".dialog .switcher-input"), "the quick switcher");
find.value = "far loop";
find.dispatchEvent(new Event("input", { bubbles: true }));
const only = await until(() => { const l = document.querySelectorAll(".switcher-list [role=option]"); return l.length === 1 && l[0]; }, "one match");
const sub = only.querySelector(".row-sub").textContent.split(" · ");
out.switcher = { workspace: sub[0], where: sub.slice(1).join(" · ") };
find.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
await until(() => document.querySelector(`[data-testid=terminal][data-pane="${farPane}"][data-state=open]`), "the agent's terminal", SSH);

// Its question beside the terminal. Typed at, the agent moves on to another question: answering
// the one shown is refused in the command's words, the question is read again, and that one is
// answered: the agent reads Enter and stops waiting.
const box = () => document.querySelector("[data-testid=waiting-question]");
const allow = () => until(() => { const b = box() && button(box(), "Allow"); return b && !b.disabled && b; }, "the answer", SSH);
const question = await until(() => box()?.querySelector(".ws-question-text"), "the waiting question", SSH);
out.question = question.textContent.includes("Do you want to proceed?");
await allow();
terminalPaste("r");
await until(() => terminalLines().some((l) => l.includes("2. Skip this step")), "the agent's next question", SSH);
(await allow()).click();
out.refusal = await until(() => box()?.querySelector(".error-text")?.textContent, "the refusal", SSH);
await until(() => box().querySelector(".ws-question-text").textContent.includes("Skip this step"), "the question read again", SSH);
(await allow()).click();
await until(() => terminalLines().some((l) => l.trim() === "got 0d"), "the agent's reading of the answer", SSH);
await until(() => !document.querySelector("[data-testid=waiting-question]") && paneState(machine, "far") !== "Claude Code · Needs you", "the agent to stop waiting", SSH);
out.answered = true;

// The machine's multiplexer stops: the machine shows offline with what it held, its agents'
// states unknown, while this computer's workspaces stay and follow on.
await paired("stop");
const heading = machine.querySelector(".ws-machine-name");
await until(() => heading.textContent.endsWith("offline"), "the machine offline", SSH);
await call("mulvo_call", { machine: null, method: "workspace.create", params: { label: "after" } });
const after = await until(() => workspaceOf(local, "after"), "this computer's new workspace");
out.offline = { near: !!workspaceOf(local, "near"), far: !!workspaceOf(machine, "far"), farAgent: paneState(machine, "far"),
  after: after.querySelector(".ws-workspace-name").textContent };

// Started again, the machine comes back by itself with its workspaces.
await paired("start");
await until(() => !heading.textContent.includes("offline") && paneState(machine, "far")?.startsWith("Claude Code · ") &&
                  paneState(machine, "far") !== "Claude Code · Unknown", "the machine back", SSH);
out.back = true;
return out;
