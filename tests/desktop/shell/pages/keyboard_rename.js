// mulvo: yes
// stdout: {"field":"alpha","blank":"open","names":["beta"],"focus":"Rename beta"}
// Renaming a workspace with the keyboard alone, pressed for real on the display: Enter on its
// rename button opens the dialog with the name in its field; Enter in a field emptied asks for
// nothing, as the turned-off Rename button would not, and the name there is stays; a new name
// typed and Enter rename it, with the focus back on the workspace's rename button.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const labelled = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
const names = () => [...document.querySelectorAll(".ws-workspace-name")].map((e) => e.textContent);
const focusedDialog = () => { const d = document.querySelector("[role=dialog]"); return d && d.contains(document.activeElement) && d; };

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+5", false);
await newWorkspace("alpha");
// Out of the terminal, then to the workspace's rename button.
await press("ctrl+Tab", false);
await until(() => !document.activeElement.closest(".terminal-host"), "the focus out of the terminal");
await tabTo((el) => name(el) === "Rename alpha", "the rename button");
await press("Return");
await until(focusedDialog, "the rename dialog with the focus");
out.field = document.activeElement.value;
await press("ctrl+a BackSpace Return");
// A rename asked for would have the dialog waiting for it (its Cancel turned off) by the time the
// key is up, or closed once it is done.
const dialog = document.querySelector("[role=dialog]");
out.blank = dialog ? (labelled(dialog, "Cancel").disabled ? "waiting" : "open") : "closed";
if (out.blank === "closed") return out;
await press("b e t a Return");
await until(() => !document.querySelector("[role=dialog]") && names().includes("beta"), "the workspace renamed");
out.names = names();
out.focus = name(await settled(() => document.activeElement, (el) => name(el) === "Rename beta", 5));
return out;
