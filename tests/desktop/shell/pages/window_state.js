// twice: yes
// stdout: {"main":{"width":900,"height":640},"trayDefault":true}
// The main window gets its size back on the next start; the tray and island keep none.
const size = await tamberly.invoke("plugin:window|inner_size", {});
if (size.width !== 900 || size.height !== 640) {
  await tamberly.invoke("plugin:window|set_size", { value: { Logical: { width: 900, height: 640 } } });
  await new Promise((r) => setTimeout(r, 500));
  return "resized";
}
const tray = await tamberly.invoke("plugin:window|inner_size", { label: "tray" });
return { main: size, trayDefault: tray.width === 320 && tray.height === 380 };
