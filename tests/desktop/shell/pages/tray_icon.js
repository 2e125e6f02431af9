// host: host: icon rest reads on dark and light
// host: host: icon working reads on dark and light
// host: host: icon done reads on dark and light
// host: host: icon offline reads on dark and light
// host: host: icon needs reads on dark and light
// stdout: ["rest","working","done","offline","needs"]
// The menu-bar icon reads on dark and on light panels in every face, from the resting face it
// starts with on.
const faces = [["rest", null], ["working", "working"], ["done", "done"], ["offline", "offline"], ["needs", "needs"]];
let clicked = null;
const asker = new tamberly.Channel(() => clicked && clicked());
const [rid] = await tamberly.invoke("plugin:tray|new", { options: { id: "asker" }, handler: asker });
const read = [];
for (const [name, face] of faces) {
  if (face) await tamberly.invoke("tray_set", { face, title: "", tooltip: "Quillmore" });
  const done = new Promise((r) => (clicked = r));
  await tamberly.invoke("plugin:tray|set_title", { rid, title: "icon:" + name });
  await done;
  read.push(name);
}
return read;
