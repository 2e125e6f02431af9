// host: notify held: 1 Stuck
// host: notify held: 2 Refused
// host: notify held: 3 Later
// stdout: {"plain":["held","loop","answered"],"refused":true,"op":[5,[5],[5]]}
// A notification server that holds a notice leaves the window working: the icon's clicks and
// other calls are answered while the notice waits, and the notice's own call is answered once
// the server answers it or refuses it. A page's notification is answered, showing and heard by
// its listener while the server still holds it.
let clicked = null;
const asker = new tamberly.Channel(() => clicked && clicked());
const [rid] = await tamberly.invoke("plugin:tray|new", { options: { id: "asker" }, handler: asker });
let asked = 0;
// A request to the fake server, done when it clicks the asking icon.
const ask = async (request) => {
  const done = new Promise((r) => (clicked = r));
  await tamberly.invoke("plugin:tray|set_title", { rid, title: `${request}#${++asked}` });
  await done;
};
const post = (title, body) =>
  tamberly.invoke("notice_post", {
    n: { id: title, kind: null, title, body, sound: null, thread: "t", machineId: "m", workspaceId: "w", paneId: "p" },
  });
const plain = [];
const stuck = post("Stuck", "waits [hold]").then(() => plain.push("answered"), (e) => plain.push("refused: " + e));
await ask("notify:held");
plain.push("held");
await tamberly.invoke("tray_set", { face: "idle", title: "", tooltip: "Quillmore" });
plain.push("loop");
await ask("notify:answer");
await stuck;

const refusal = post("Refused", "no room [hold]").then(() => "answered", (e) => String(e));
await ask("notify:held");
await ask("notify:refuse");
const refusedText = await refusal;

const N = (op) => "plugin:notification|" + op;
const shown = [];
const onShown = new tamberly.Channel((n) => shown.push(n.id));
await tamberly.invoke(N("register_listener"), { event: "notification", handler: onShown });
const id = await tamberly.invoke(N("show"), { options: { id: 5, title: "Later", body: "soon [hold]" } });
await ask("notify:held");
await until(() => shown.includes(5), "the listener to hear the notification");
const before = (await tamberly.invoke(N("get_active"))).map((n) => n.id);
await ask("notify:answer");
const after = (await tamberly.invoke(N("get_active"))).map((n) => n.id);
return { plain, refused: refusedText.includes("no room for the notice") || refusedText, op: [id, before, after] };
