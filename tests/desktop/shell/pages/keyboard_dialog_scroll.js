// repo: yes
// untracked: 40
// stdout: {"overflows":true,"stop":"dialog-body","ring":true,"bottom":true,"top":true,"round":{"came":true,"nothing":0,"outside":0},"kept":43}
// A dialog longer than the window, by the keyboard alone, pressed for real on the display: the
// discard of many files lists every loss, more than the dialog shows; Shift+Tab from its Cancel
// button reaches the list's box, its focus ring showing, and there End and Home scroll to the
// last and the first loss before anything is answered. Tab still goes round the dialog alone, and
// Escape leaves every file where it was.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
screen.querySelector(".changes-project input").focus();
await press("asciitilde slash p r o j e c t Return");
const count = () => screen.querySelectorAll("#changes-unstaged [data-path]").length;
await until(() => count() > 0 && button(screen.querySelector("#changes-unstaged"), "Discard all"), "the changed files");
button(screen.querySelector("#changes-unstaged"), "Discard all").focus();
await press("Return");
const dialog = await until(() => document.querySelector("[role=dialog]"), "the confirmation");
const body = dialog.querySelector(".dialog-body");
await until(() => dialog.querySelectorAll(".discard-losses li").length === 43, "the losses");
const out = { overflows: body.scrollHeight > body.clientHeight };
await until(() => document.activeElement === button(dialog, "Cancel"), "the focus on Cancel");
await press("shift+Tab");
out.stop = document.activeElement === body ? "dialog-body" : describe(document.activeElement);
out.ring = ringShown(document.activeElement);
await press("End");
out.bottom = await settled(() => body.scrollTop + body.clientHeight >= body.scrollHeight - 2, (v) => v);
await press("Home");
out.top = await settled(() => body.scrollTop === 0, (v) => v);
out.round = await tabRound(20, "Tab", dialog);
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the dialog to close");
out.kept = (await tamberly.invoke("changes_status", { cwd: "~/project" })).files.length;
return out;
