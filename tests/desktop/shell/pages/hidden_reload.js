// stdout: {"visibleWhileHidden":false,"chrome":"ready","view":"main","visibleAfterShow":true}
// A main page loaded again while its window is closed draws no frames until it is shown, and
// starts all the same: the menu and icon are set and the main view is up while it is hidden.
const visible = () => tamberly.invoke("plugin:window|is_visible", {});
if ((await tamberly.invoke("test:run", {})) === 1) {
  await tamberly.invoke("plugin:window|hide", {});
  await until(async () => !(await visible()), "the main window to hide");
  await tamberly.invoke("test:again", {});
  location.reload();
  await forever();
}
const out = { visibleWhileHidden: await visible() };
out.chrome = await until(() => document.body.dataset.chrome, "the menu and icon");
out.view = await until(() => document.body.dataset.view, "the main view");
await tamberly.invoke("plugin:window|show", {});
out.visibleAfterShow = await until(visible, "the main window to show");
return out;
