// stdout: ["Command nope not found","Command Quota_get not found","Quillmore","0.2.1","dev.oru.tamberly",true,true,true,false]
// The bridge: exact command names, the application's identity, refused shell operations, and
// no bridge in sub-frames.
const rejected = async (name, args = {}) => {
  try {
    await tamberly.invoke(name, args);
    return false;
  } catch (e) {
    return typeof e === "string" && e.length > 0;
  }
};
const out = [];
for (const name of ["nope", "Quota_get"]) {
  try {
    await tamberly.invoke(name, {});
    out.push("answered");
  } catch (e) {
    out.push(e);
  }
}
out.push(await tamberly.invoke("plugin:app|name", {}));
out.push(await tamberly.invoke("plugin:app|version", {}));
out.push(await tamberly.invoke("plugin:app|identifier", {}));
out.push(await rejected("plugin:window|close"));
out.push(await rejected("plugin:updater|check"));
out.push(await rejected("plugin:window|start_dragging "));
const frame = document.createElement("iframe");
frame.src = "/index.html?frame";
const loaded = new Promise((r) => frame.addEventListener("load", r));
document.body.append(frame);
await loaded;
out.push(typeof frame.contentWindow.tamberly === "object");
return out;
