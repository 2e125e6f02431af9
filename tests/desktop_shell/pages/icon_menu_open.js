// stdout: [false,true]
// host: host: label menu:open
// The icon menu's "Open Quillmore" brings the hidden main window back.
const until = async (fn, what) => {
  for (let i = 0; i < 400; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
};
await until(() => document.body.dataset.chrome, "the page");
await tamberly.invoke("plugin:window|hide", {});
const hidden = await tamberly.invoke("plugin:window|is_visible", {});
await tamberly.invoke("tray_set", { face: "idle", title: "menu:open", tooltip: "Quillmore" });
return [hidden, await until(() => tamberly.invoke("plugin:window|is_visible", {}), "the main window")];
