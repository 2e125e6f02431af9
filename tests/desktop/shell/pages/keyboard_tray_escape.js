// window: tray
// fixture: yes
// stdout: {"focused":true,"hidden":true,"mainShown":false,"again":true}
// Escape puts the tray window away, as a panel opened from the menu bar goes, without bringing
// the main window up; the next click on the icon shows the tray again with the focus.
const visible = (label) => tamberly.invoke("plugin:window|is_visible", { label });
const focused = (label) => tamberly.invoke("plugin:window|is_focused", { label });
await until(() => document.body.dataset.view === "tray", "the tray view");
await until(() => document.querySelector(".tray-account .meter"), "the meters");
await tamberly.invoke("plugin:window|hide", { label: "main" });
await tamberly.invoke("tray_set", { face: "idle", title: "activate:800,0#1", tooltip: "Quillmore" });
await until(() => visible("tray"), "the tray to show");
const out = {};
out.focused = await until(() => focused("tray"), "the focus on the tray");
await press("Tab");
await press("Escape", false);
out.hidden = await settled(async () => !(await visible("tray")), (v) => v);
out.mainShown = await visible("main");
await tamberly.invoke("tray_set", { face: "idle", title: "activate:800,0#2", tooltip: "Quillmore" });
out.again = await until(async () => (await visible("tray")) && (await focused("tray")), "the tray to show again");
return out;
