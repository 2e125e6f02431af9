// stdout: {"failed":[]}
// The event, path and image operations a page may call, as tables of calls and answers; the
// failed rows are the verdict.
const failed = [];
const table = async (rows) => {
  for (const [op, args, check] of rows) {
    const r = await call(op, args);
    if (!check(r)) failed.push({ op, args, got: r });
  }
};

// Events. Each page event arrives in order, so an event that must not arrive is shown absent by
// the arrival of the next one.
const heard = [];
let wake = null;
const next = () => new Promise((r) => (wake = r));
const any = new tamberly.Channel((m) => { heard.push(["any", m.event, m.payload]); if (wake) wake(); });
const tray = new tamberly.Channel((m) => { heard.push(["tray", m.event, m.payload]); if (wake) wake(); });
const plain = [];
tamberly.listen("ping", (e) => plain.push(e.payload));
const E = (op) => "plugin:event|" + op;
const anyId = await tamberly.invoke(E("listen"), { event: "ping", handler: any });
await tamberly.invoke(E("listen"), { event: "ping", target: { kind: "AnyLabel", label: "tray" }, handler: tray });
let arrived = next();
await tamberly.invoke(E("emit"), { event: "ping", payload: { n: 1 } });
await arrived;
arrived = next();
await tamberly.invoke(E("emit_to"), { target: "main", event: "ping", payload: { n: 2 } });
await arrived;
arrived = next();
await tamberly.invoke(E("emit_to"), { target: { kind: "WebviewWindow", label: "tray" }, event: "ping", payload: { n: 3 } });
await arrived;
arrived = next();
await tamberly.invoke(E("emit_to"), { target: { kind: "App" }, event: "ping", payload: { n: 4 } });
await arrived;
await tamberly.invoke(E("unlisten"), { event: "ping", eventId: anyId });
arrived = next();
await tamberly.invoke(E("emit"), { event: "ping", payload: { n: 5 } });
await arrived;
const heardWant = [["any", "ping", { n: 1 }], ["tray", "ping", { n: 1 }], ["any", "ping", { n: 2 }],
                   ["tray", "ping", { n: 3 }], ["any", "ping", { n: 4 }], ["tray", "ping", { n: 5 }]];
const sorted = (list) => list.map((x) => JSON.stringify(x)).sort();
if (JSON.stringify(sorted(heard)) !== JSON.stringify(sorted(heardWant))) failed.push({ check: "listeners heard", got: heard });
if (JSON.stringify(plain) !== JSON.stringify([{ n: 1 }, { n: 2 }, { n: 5 }])) failed.push({ check: "page heard", got: plain });
await table([
  [E("emit"), { event: "bad name!" }, refused("invalid args `event` for command `emit`")],
  [E("listen"), { event: "", handler: any }, refused("invalid args `event`")],
  [E("emit_to"), { target: { kind: "Nowhere" }, event: "ping" }, refused("unknown variant `Nowhere`")],
]);

// Paths.
const P = (op) => "plugin:path|" + op;
const home = await tamberly.invoke(P("resolve_directory"), { directory: 21 });
await table([
  [P("resolve_directory"), { directory: 7 }, is(home + "/Downloads")],
  [P("resolve_directory"), { directory: 13 }, is(home + "/.config/dev.oru.tamberly")],
  [P("resolve_directory"), { directory: 14, path: "a/../b" }, is(home + "/.local/share/dev.oru.tamberly/b")],
  [P("resolve_directory"), { directory: 7, path: "../escape" }, refused("the path must stay inside the folder")],
  [P("resolve_directory"), { directory: 99 }, refused("unknown path")],
  [P("resolve"), { paths: ["/a", "b", "../c"] }, is("/a/c")],
  [P("normalize"), { path: "a/./b/../c/" }, is("a/c/")],
  [P("normalize"), { path: "../../x" }, is("../../x")],
  [P("join"), { paths: ["a", "", "b/", "c"] }, is("a/b/c")],
  [P("dirname"), { path: "/a/b/" }, is("/a")],
  [P("dirname"), { path: "/" }, refused("the path has no parent")],
  [P("extname"), { path: "x.tar.gz" }, is("gz")],
  [P("extname"), { path: ".bashrc" }, refused("the path has no extension")],
  [P("basename"), { path: "/p/f.json", ext: ".json" }, is("f")],
  [P("basename"), { path: "/p/.." }, refused("the path has no file name")],
  [P("is_absolute"), { path: "/x" }, is(true)],
  [P("is_absolute"), { path: "x" }, is(false)],
]);

// Images: from pixels and from PNG bytes, read back; bad input is refused with its reason.
const I = (op) => "plugin:image|" + op;
const canvas = document.createElement("canvas");
canvas.width = 3;
canvas.height = 2;
const ctx = canvas.getContext("2d");
ctx.fillStyle = "rgb(255, 0, 0)";
ctx.fillRect(0, 0, 3, 2);
const png = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, "image/png"))).arrayBuffer());
const fromPng = await tamberly.invoke(I("from_bytes"), { bytes: png });
const made = await tamberly.invoke(I("new"), { rgba: new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]), width: 2, height: 1 });
await table([
  [I("size"), { rid: fromPng }, is({ width: 3, height: 2 })],
  [I("rgba"), { rid: made }, is([1, 2, 3, 4, 5, 6, 7, 8])],
  [I("size"), { rid: made }, is({ width: 2, height: 1 })],
  [I("new"), { rgba: [1, 2, 3], width: 1, height: 1 }, refused("the image needs 4 bytes of RGBA, not 3")],
  [I("from_bytes"), { bytes: [1, 2, 3, 4] }, refused("unsupported image format")],
  [I("from_path"), { path: home + "/missing.png" }, refused("missing.png")],
  [I("from_path"), { path: home }, refused(home)],
  [I("size"), { rid: 987654 }, refused("no image 987654")],
]);
const red = await tamberly.invoke(I("rgba"), { rid: fromPng });
if (red.length !== 24 || red[0] !== 255 || red[1] !== 0 || red[3] !== 255) failed.push({ check: "png pixels", got: red });
return { failed };
