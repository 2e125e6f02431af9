// fixture: yes
// stdout: {"dialog":{"came":true,"nothing":0,"outside":0},"dialogBack":{"came":true,"nothing":0,"outside":0}}
// Tab round a dialog, pressed for real on the display, one press at a time: neither Tab nor
// Shift+Tab leaves it for the page behind.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+5", false);
await until(() => document.querySelector("[data-testid=new-workspace]"), "the workspaces screen");
document.querySelector("[data-testid=new-workspace]").focus();
await press("Return");
await until(() => document.querySelector("[role=dialog]")?.contains(document.activeElement), "the dialog with the focus");
const dialog = document.querySelector("[role=dialog]");
out.dialog = await tabRound(80, "Tab", dialog);
out.dialogBack = await tabRound(80, "shift+Tab", dialog);
return out;
