// fixture: yes
// stdout: {"main":{"came":true,"nothing":0,"outside":0},"back":{"came":true,"nothing":0,"outside":0},"dialog":{"came":true,"nothing":0,"outside":0},"dialogBack":{"came":true,"nothing":0,"outside":0}}
// Tab round a whole window, pressed for real on the display, one press at a time: every press
// puts the focus on a control, going from the last one straight to the first (and back with
// Shift+Tab), never on the page itself (where the window would take the press for its own and
// hand it back); in the main window, and in a dialog of it, which neither key leaves
// (keyboard_tray_round.js goes round the tray window).
const out = {};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+7", false);
await until(() => document.body.dataset.screen === "secrets" && document.querySelector("[data-testid=secrets]"), "the secrets screen");
out.main = await tabRound();
out.back = await tabRound(80, "shift+Tab");
await press("ctrl+5", false);
await until(() => document.querySelector("[data-testid=new-workspace]"), "the workspaces screen");
document.querySelector("[data-testid=new-workspace]").focus();
await press("Return");
await until(() => document.querySelector("[role=dialog]")?.contains(document.activeElement), "the dialog with the focus");
const dialog = document.querySelector("[role=dialog]");
out.dialog = await tabRound(80, "Tab", dialog);
out.dialogBack = await tabRound(80, "shift+Tab", dialog);
return out;
