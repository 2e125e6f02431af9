// stdout: {"unknown":"Command nope not found","wrongCase":"Command Quota_get not found","name":"Quillmore","version":"0.2.1","identifier":"dev.oru.tamberly","closeRefused":true,"updaterRefused":true,"paddedNameRefused":true,"frameBridge":false}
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
const refusal = async (name) => {
  try {
    await tamberly.invoke(name, {});
    return "answered";
  } catch (e) {
    return e;
  }
};
const out = {
  unknown: await refusal("nope"),
  wrongCase: await refusal("Quota_get"),
  name: await tamberly.invoke("plugin:app|name", {}),
  version: await tamberly.invoke("plugin:app|version", {}),
  identifier: await tamberly.invoke("plugin:app|identifier", {}),
  closeRefused: await rejected("plugin:window|close"),
  updaterRefused: await rejected("plugin:updater|check"),
  paddedNameRefused: await rejected("plugin:window|start_dragging "),
};
const frame = document.createElement("iframe");
frame.src = "/index.html?frame";
const loaded = new Promise((r) => frame.addEventListener("load", r));
document.body.append(frame);
await loaded;
out.frameBridge = typeof frame.contentWindow.tamberly === "object";
return out;
