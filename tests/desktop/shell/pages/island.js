// window: island
// stdout: {"transparent":true,"mascot":true,"visible":true,"focused":false}
// The island: the mascot on a transparent page, in a window that never takes focus.
const view = async (name) => {
  for (let i = 0; i < 400 && document.body.dataset.view !== name; i++)
    await new Promise((r) => setTimeout(r, 50));
  if (document.body.dataset.view !== name) throw new Error("the " + name + " view did not show");
};
await view("island");
const out = {};
out.transparent = document.documentElement.classList.contains("transparent");
out.mascot = !!document.querySelector("img.mascot");
await tamberly.invoke("plugin:window|show", {});
await tamberly.invoke("plugin:window|set_focus", {});
await new Promise((r) => setTimeout(r, 300));
out.visible = await tamberly.invoke("plugin:window|is_visible", {});
out.focused = await tamberly.invoke("plugin:window|is_focused", {});
return out;
