// stdout: {"appMenu":["About Quillmore","-","Settings…","-","Hide Quillmore","Hide Others","Show All","-","Quit Quillmore"],"windowMenu":["Minimize","Zoom","-","Insights","-","Bring All to Front","-","Quillmore"],"othersHidden":true,"allShown":true,"broughtBack":true}
// The application menu has no services menu here; "Hide Others" minimises the other programs'
// windows and "Show All" brings them back; the Window menu lists the application's window and
// brings it forward.
const other = async () => (await tamberly.invoke("test:x_clients", {})).find((w) => w.title === "Other program");
const choose = (...path) => tamberly.invoke("test:menu_activate", { path });
const out = {
  appMenu: await tamberly.invoke("test:menu_labels", { path: ["Quillmore"] }),
  windowMenu: await tamberly.invoke("test:menu_labels", { path: ["Window"] }),
};
await tamberly.invoke("tray_set", { face: "idle", title: "window:Other program", tooltip: "Quillmore" });
await until(async () => (await other()) && !(await other()).iconic, "the other program's window");
await choose("Quillmore", "Hide Others");
out.othersHidden = await until(async () => (await other()).iconic, "the other window to be minimised");
await choose("Quillmore", "Show All");
out.allShown = await until(async () => !(await other()).iconic, "the other window to come back");
await choose("Window", "Minimize");
await until(() => tamberly.invoke("plugin:window|is_minimized", {}), "the main window to be minimised");
await choose("Window", "Quillmore");
out.broughtBack = await until(async () => !(await tamberly.invoke("plugin:window|is_minimized", {})), "the main window to come back");
return out;
