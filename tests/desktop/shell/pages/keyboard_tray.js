// window: tray
// fixture: yes
// stdout: {"focused":true,"opened":"Open Quillmore","ring":true,"mainShown":true,"mainFocused":true,"trayHidden":true}
// The tray window by the keyboard alone, the main window closed: shown by a click on the icon it
// has the focus, Tab reaches its buttons (keys pressed for real on the display) with the focus ring
// on them, and Enter on Open Quillmore brings the main window forward with the focus and puts the
// tray away.
const visible = (label) => tamberly.invoke("plugin:window|is_visible", { label });
const focused = (label) => tamberly.invoke("plugin:window|is_focused", { label });
await until(() => document.body.dataset.view === "tray", "the tray view");
await until(() => document.querySelector(".tray-account .meter"), "the meters");
await tamberly.invoke("plugin:window|hide", { label: "main" });
await tamberly.invoke("tray_set", { face: "idle", title: "activate:800,0#1", tooltip: "Quillmore" });
await until(() => visible("tray"), "the tray to show");
const out = {};
out.focused = await until(() => focused("tray"), "the focus on the tray");
const label = (el) => el.textContent.trim();
for (let i = 0; i < 20 && !(document.activeElement.tagName === "BUTTON" && label(document.activeElement) === "Open Quillmore"); i++)
  await press("Tab");
out.opened = label(document.activeElement);
out.ring = ringShown(document.activeElement);
await press("Return", false);
out.mainShown = await until(() => visible("main"), "the main window to show");
out.mainFocused = await until(() => focused("main"), "the main window to take the focus");
out.trayHidden = await until(async () => !(await visible("tray")), "the tray to hide");
return out;
