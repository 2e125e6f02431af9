// mulvo: yes
// sshd: yes
// program: test-app
// stdout: {"overflows":true,"stop":"ws-question-text","ring":true,"bottom":"2. Skip this step"}
// An agent's question longer than its box beside the terminal, by the keyboard alone, pressed for
// real on the display: the agent on the paired machine moves on to a question whose last lines
// run past the box; Shift+Tab from its Allow button reaches the question's text, its focus ring
// showing, and End there scrolls to its last line, the choices the user answers.
const SSH = 40;
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
const machine = await until(() => screen.querySelector(".ws-machine[data-machine=loop]"), "the paired machine", SSH);
const workspaceOf = (name) => [...machine.querySelectorAll(".ws-workspace")].find((w) => w.querySelector(".ws-workspace-name").textContent === name);
await paired("workspace far");
await until(() => workspaceOf("far"), "the workspace made over there", SSH);
await paired("agent far");
await until(() => workspaceOf("far")?.querySelector(".ws-pane .row-sub")?.textContent === "Claude Code · Needs you", "the agent waiting", SSH);
workspaceOf("far").querySelector("button.ws-pane").focus();
await press("Return");
await until(() => document.querySelector("[data-testid=terminal][data-state=open] textarea") === document.activeElement, "the terminal with the focus", SSH);
const box = () => document.querySelector("[data-testid=waiting-question]");
const allow = () => until(() => { const b = box() && button(box(), "Allow"); return b && !b.disabled && b; }, "the answer", SSH);
await allow();
// The agent moves on; answering the question shown is refused and the new one read.
await press("r");
await until(() => terminalLines().some((l) => l.includes("2. Skip this step")), "the agent's next question", SSH);
(await allow()).focus();
await press("Return");
const text = await until(() => { const t = box()?.querySelector(".ws-question-text"); return t?.textContent.includes("Skip this step") && t; }, "the question read again", SSH);
const out = { overflows: text.scrollHeight > text.clientHeight };
(await allow()).focus();
await press("shift+Tab");
out.stop = document.activeElement === text ? "ws-question-text" : describe(document.activeElement);
out.ring = ringShown(document.activeElement);
await press("End");
// The last line shown in full: its bottom within the box's.
const lastShown = () => {
  const r = document.createRange();
  r.selectNodeContents(text);
  const rects = [...r.getClientRects()];
  const bottom = text.getBoundingClientRect().bottom;
  return rects.length && rects[rects.length - 1].bottom <= bottom + 1 ? text.textContent.trim().split("\n").pop().trim() : null;
};
out.bottom = await settled(lastShown, (v) => v !== null);
return out;
