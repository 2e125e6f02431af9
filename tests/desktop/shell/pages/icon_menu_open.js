// stdout: {"visibleAfterHide":false,"visibleAfterOpen":true}
// host: host: label menu:open
// The icon menu's "Open Quillmore" brings the hidden main window back.
await until(() => document.body.dataset.chrome, "the page");
await tamberly.invoke("plugin:window|hide", {});
const hidden = await tamberly.invoke("plugin:window|is_visible", {});
await tamberly.invoke("tray_set", { face: "idle", title: "menu:open", tooltip: "Quillmore" });
return {
  visibleAfterHide: hidden,
  visibleAfterOpen: await until(() => tamberly.invoke("plugin:window|is_visible", {}), "the main window"),
};
