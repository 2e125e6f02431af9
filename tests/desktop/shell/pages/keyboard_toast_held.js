// fixture: yes
// stdout: {"heldWhileFocused":true,"focus":"Dismiss","goneOnceLeft":true}
// A toast whose Dismiss button has the keyboard stays when its time is up, so that the focus is
// not pulled from under the user; once the focus has left it, it goes at its next turn. The
// page's timers for the toast are caught here and run by the case itself, in place of waiting.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const timers = [];
const realTimeout = window.setTimeout;
window.setTimeout = (fn, ms, ...rest) => (ms === 8000 ? (timers.push(fn), -1) : realTimeout(fn, ms, ...rest));
const runTimers = () => timers.splice(0).forEach((fn) => fn());
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+3", false);
const usage = await until(() => document.querySelector("[data-testid=usage]"), "the usage screen");
(await until(() => { const b = button(usage, "Export CSV"); return b && !b.disabled && b; }, "the export button")).focus();
await press("Return");
const toast = await until(() => document.querySelector(".toast"), "the toast");
await until(() => timers.length, "the toast's timer");
for (let i = 0; i < 40 && !toast.contains(document.activeElement); i++) await press("Tab");
const out = {};
runTimers();
out.heldWhileFocused = await settled(() => toast.isConnected, (v) => !v, 1);
out.focus = document.activeElement.getAttribute("aria-label");
await press("shift+Tab");
if (document.querySelector(".toast")) await until(() => timers.length, "the toast's next turn");
runTimers();
out.goneOnceLeft = !!await until(() => !document.querySelector(".toast"), "the toast to go");
return out;
