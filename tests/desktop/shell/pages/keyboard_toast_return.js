// fixture: yes
// stdout: {"back":true,"ring":true}
// A toast dismissed by the keyboard gives the focus back to where the user was when Tab took
// them into it, pressed for real on the display: Tab goes from the screen's last control to the
// toast's Dismiss button, and Enter there brings the focus back to that control, its ring
// showing, not to the first control of the screen.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
// The toast's 8-second timer is never run: only the Dismiss press is to end it here.
const realTimeout = window.setTimeout;
window.setTimeout = (fn, ms, ...rest) => (ms === 8000 ? -1 : realTimeout(fn, ms, ...rest));
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+3", false);
const usage = await until(() => document.querySelector("[data-testid=usage]"), "the usage screen");
const exportButton = await until(() => { const b = button(usage, "Export CSV"); return b && !b.disabled && b; }, "the export button");
exportButton.focus();
await press("Return");
const toast = await until(() => document.querySelector(".toast"), "the toast");
// From the export button, Tab on through the screen to the toast's button.
for (let i = 0; i < 60 && !toast.contains(document.activeElement); i++) await press("Tab");
if (!toast.contains(document.activeElement)) throw new Error("Tab never reached the toast");
await press("shift+Tab");
const before = document.activeElement;
await press("Tab");
await press("Return");
await until(() => !document.querySelector(".toast"), "the toast to go");
const at = await settled(() => document.activeElement, (el) => el === before);
return { back: at === before || describe(at), ring: ringShown(at) };
