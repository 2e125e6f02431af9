// stdout: {"menuBarReadable":true,"mainIcon":true,"islandIcon":true}
// The menu bar is drawn by the desktop theme, readable on the window's own background, and the
// windows carry the application's icon.
// Text on the theme's background: at least the contrast asked of ordinary text (4.5), once the
// menu bar is on the screen.
let shot = null;
await until(async () => {
  shot = await tamberly.invoke("test:menubar_contrast", {});
  return shot && shot.contrast >= 4.5;
}, "a readable menu bar, last seen " + JSON.stringify(shot)).catch((e) => {
  throw new Error("menu bar contrast " + JSON.stringify(shot));
});
const icon = await until(() => tamberly.invoke("test:window_icon", {}), "the main window's icon");
await tamberly.invoke("plugin:window|show", { label: "island" });
const island = await until(() => tamberly.invoke("test:window_icon", { label: "island" }), "the island's icon");
return { menuBarReadable: shot.contrast >= 4.5, mainIcon: icon.width >= 16, islandIcon: island.width >= 16 };
