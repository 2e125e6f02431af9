// stdout: {"shown":true,"position":{"x":640,"y":0},"hiddenByClick":false,"shownAgain":true,"hiddenOnFocusLoss":false}
// host: host: label activate:800,0#1
// The host's Activate toggles the tray window under the icon; losing focus hides it.
const visible = () => tamberly.invoke("plugin:window|is_visible", { label: "tray" });
const click = (n) =>
  tamberly.invoke("tray_set", { face: "idle", title: "activate:800,0#" + n, tooltip: "Quillmore" });
const out = {};
await until(() => document.body.dataset.chrome, "the page");
await click(1);
out.shown = await until(visible, "the tray to show");
out.position = await tamberly.invoke("plugin:window|outer_position", { label: "tray" });
await click(2);
await until(async () => !(await visible()), "the tray to hide");
out.hiddenByClick = await visible();
await click(3);
out.shownAgain = await until(visible, "the tray to show again");
await until(() => tamberly.invoke("plugin:window|is_focused", { label: "tray" }), "tray focus");
await tamberly.invoke("plugin:window|set_focus", {});
await until(async () => !(await visible()), "the tray to hide on focus loss");
out.hiddenOnFocusLoss = await visible();
return out;
