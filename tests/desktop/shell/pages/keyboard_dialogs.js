// repo: yes
// stdout: {"switcherFocus":"Find a pane","confirmFocus":"Cancel","confirmRing":true,"escapeFocus":"Discard all","escapeFiles":3,"againFocus":"Cancel","cancelFiles":3}
// Dialogs with the keyboard alone, pressed for real on the display: the quick switcher opens by
// its shortcut with the focus in its search field and closes with Escape; on the changes screen,
// reached and filled in by keys, a discard's confirmation opens with Enter, takes the focus, and
// closes with Escape (the focus back on its button) or with Enter on Cancel, losing nothing.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const labelled = (text) => (el) => el.tagName === "BUTTON" && el.textContent.trim() === text;
// An open dialog once it holds the focus (it takes it as soon as it has been drawn).
const focusedDialog = () => { const d = document.querySelector("[role=dialog]"); return d && d.contains(document.activeElement) && d; };

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+5", false);
await until(() => document.body.dataset.screen === "workspaces" && document.querySelector("[data-testid=workspaces]"), "the workspaces screen");
await press("ctrl+shift+k", false);
await until(focusedDialog, "the quick switcher with the focus");
out.switcherFocus = document.activeElement.getAttribute("aria-label");
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the switcher to close");

await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
await tabTo((el) => el.closest(".changes-project") && el.tagName === "INPUT", "the project field");
await press("asciitilde slash p r o j e c t");
await tabTo(labelled("Show changes"), "the show button");
await press("Return");
const files = () => screen.querySelectorAll("#changes-unstaged [data-path]").length;
await until(() => files() === 3, "the changed files");
const opener = await tabTo(labelled("Discard all"), "the discard button");
await press("Return");
await until(focusedDialog, "the confirmation with the focus");
out.confirmFocus = document.activeElement.textContent.trim();
out.confirmRing = ringShown(document.activeElement);
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close");
out.escapeFocus = document.activeElement === opener ? opener.textContent.trim() : describe(document.activeElement);
out.escapeFiles = files();
await press("Return");
await until(focusedDialog, "the confirmation again with the focus");
out.againFocus = document.activeElement.textContent.trim();
await press("Return");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close on Cancel");
out.cancelFiles = files();
return out;
