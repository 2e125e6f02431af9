// fixture: yes
// keyring: yes
// stdout: {"saved":"work","opened":"Refresh quota","rings":{"light":true,"dark":true},"escaped":"More for work","escapedOpen":false,"tabbed":"Add","tabbedOpen":false,"confirmFocus":"Cancel","confirmBack":"More for work"}
// An account's menu with the keyboard alone, pressed for real on the display: Enter on its button
// opens it with the focus on the first item, whose focus ring shows in both themes; Escape closes
// it with the focus back on the button, and so does Tab out of its last item, which goes on to the
// next stop instead of leaving the menu open behind it where Escape no longer reaches it. An
// item's dialog, closed with Escape, gives the focus back to the menu's button.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const labelled = (text) => (el) => el.tagName === "BUTTON" && (el.getAttribute("aria-label") ?? el.textContent).trim() === text;
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
const menu = () => document.querySelector("[role=menu]");
const focusedDialog = () => { const d = document.querySelector("[role=dialog]"); return d && d.contains(document.activeElement) && d; };

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+2", false);
await until(() => document.querySelector("#accounts-codex li.account"), "the Codex row");
// The live Codex login saved as "work", which gives it a menu.
await tabTo((el) => labelled("Save…")(el) && el.closest("#accounts-codex"), "the Codex save button");
await press("Return");
await until(focusedDialog, "the save dialog with the focus");
await press("w o r k Return");
await until(() => !document.querySelector("[role=dialog]"), "the save dialog to close");
out.saved = (await until(() => document.querySelector("#accounts-codex li.account[data-alias=work]"), "the saved account")).dataset.alias;

const more = await tabTo(labelled("More for work"), "the account's menu button");
await press("Return");
await until(() => menu()?.contains(document.activeElement), "the menu with the focus");
out.opened = name(document.activeElement);
out.rings = {};
for (const theme of ["light", "dark"]) {
  darkTheme(theme === "dark");
  out.rings[theme] = ringShown(document.activeElement);
}
darkTheme(false);
await press("Escape");
out.escaped = name(document.activeElement);
out.escapedOpen = !!menu();

await press("Return");
await until(() => menu()?.contains(document.activeElement), "the menu again");
// Down to the last item, then out of the menu.
await press("Down Tab");
out.tabbed = name(document.activeElement);
out.tabbedOpen = await settled(() => !!menu(), (open) => !open, 5);
// A menu still open would be closed, not opened, by the steps below: the verdict as it stands.
if (out.tabbedOpen) return out;

// Remove… opens its confirmation; Escape closes it, and the focus goes back to the menu's button.
await tabTo((el) => el === more, "the menu button again");
await press("Return");
await until(() => menu()?.contains(document.activeElement), "the menu once more");
await press("Down Return");
await until(focusedDialog, "the confirmation with the focus");
out.confirmFocus = name(document.activeElement);
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close");
out.confirmBack = name(await settled(() => document.activeElement, (el) => el === more, 5));
return out;
