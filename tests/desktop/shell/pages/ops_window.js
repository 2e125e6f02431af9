// stdout: {"failed":[]}
// The window, web view, application and resource operations a page may call, as a table of
// calls and what each must answer; the failed rows are the verdict.
const point = (r) => r.ok && Number.isFinite(r.value.x) && Number.isFinite(r.value.y);
const area = (r) => r.ok && r.value.width > 0 && r.value.height > 0;
const monitor = (r) =>
  r.ok && r.value.size.width === 1600 && r.value.size.height === 1000 && r.value.scaleFactor === 1 &&
  r.value.position.x === 0 && r.value.workArea.size.width > 0;
const W = (op) => "plugin:window|" + op;
await tamberly.invoke(W("set_focus"), {});
await until(() => tamberly.invoke(W("is_focused"), {}), "focus on the main window");
const rows = [
  [W("is_visible"), {}, is(true)],
  [W("is_focused"), {}, is(true)],
  [W("is_enabled"), {}, is(true)],
  [W("is_closable"), {}, is(true)],
  [W("is_decorated"), {}, is(true)],
  [W("is_decorated"), { label: "tray" }, is(false)],
  [W("is_resizable"), {}, is(true)],
  [W("is_resizable"), { label: "island" }, is(false)],
  [W("is_maximizable"), {}, is(true)],
  [W("is_maximizable"), { label: "tray" }, is(false)],
  [W("is_minimizable"), {}, is(true)],
  [W("is_minimizable"), { label: "island" }, is(false)],
  [W("is_maximized"), {}, is(false)],
  [W("is_minimized"), {}, is(false)],
  [W("is_fullscreen"), {}, is(false)],
  [W("is_always_on_top"), {}, is(false)],
  [W("is_always_on_top"), { label: "island" }, is(true)],
  [W("title"), {}, is("Quillmore")],
  [W("title"), { label: "island" }, is("Quillmore pet")],
  [W("theme"), {}, is("light")],
  [W("scale_factor"), {}, is(1)],
  [W("inner_size"), {}, area],
  [W("outer_size"), {}, area],
  [W("inner_position"), {}, point],
  [W("outer_position"), {}, point],
  [W("cursor_position"), {}, point],
  [W("current_monitor"), {}, monitor],
  [W("primary_monitor"), {}, monitor],
  [W("available_monitors"), {}, (r) => r.ok && r.value.length === 1],
  [W("monitor_from_point"), { x: 10, y: 10 }, monitor],
  [W("monitor_from_point"), { x: 99999, y: 0 }, is(null)],
  [W("monitor_from_point"), { x: "left", y: 0 }, refused("invalid args `x` for command `monitor_from_point`")],
  [W("get_all_windows"), {}, is(["island", "main", "tray"])],
  [W("activity_name"), {}, (r) => r.ok && typeof r.value === "string" && r.value.length > 0],
  [W("scene_identifier"), {}, (r) => r.ok && /^[0-9]+$/.test(r.value)],
  [W("is_visible"), { label: "nope" }, refused("window not found")],
  [W("start_dragging"), { label: "island" }, is(null)],
  ["plugin:app|bundle_type", {}, is(null)],
  ["plugin:app|supports_multiple_windows", {}, is(true)],
  ["plugin:app|shell_version", {}, (r) => r.ok && /^\d+\.\d+\.\d+$/.test(r.value)],
  ["plugin:webview|get_all_webviews", {},
   is([{ windowLabel: "island", label: "island" }, { windowLabel: "main", label: "main" },
       { windowLabel: "tray", label: "tray" }])],
  // The page sits below the menu bar.
  ["plugin:webview|webview_position", {}, (r) => r.ok && r.value.x === 0 && r.value.y > 0],
  ["plugin:webview|webview_size", {}, area],
  ["plugin:resources|close", { rid: 424242 }, refused("no resource 424242")],
];
const failed = [];
for (const [op, args, check] of rows) {
  const r = await call(op, args);
  if (!check(r)) failed.push({ op, args, got: r });
}
// Listeners of the application module's own events come and go.
const ch = new tamberly.Channel(() => {});
const listen = await call("plugin:app|register_listener", { event: "backButton", handler: ch });
const unlisten = await call("plugin:app|remove_listener", { event: "backButton", channelId: ch.id });
if (!is(null)(listen) || !is(null)(unlisten)) failed.push({ check: "app listeners", got: { listen, unlisten } });
// Maximising toggles; the window system answers in its own time.
await tamberly.invoke(W("internal_toggle_maximize"), {});
await until(() => tamberly.invoke(W("is_maximized"), {}), "the window to be maximised");
await tamberly.invoke(W("internal_toggle_maximize"), {});
await until(async () => !(await tamberly.invoke(W("is_maximized"), {})), "the window to be restored");
// Moving: the window's frame goes where it was asked to.
const moved = (x, y) => async () => {
  const p = await tamberly.invoke(W("outer_position"), {});
  return p.x === x && p.y === y;
};
await tamberly.invoke(W("set_position"), { value: { Logical: { x: 140, y: 90 } } });
await until(moved(140, 90), "the window to move");
await tamberly.invoke(W("set_position"), { value: { Physical: { x: 60, y: 40 } } });
await until(moved(60, 40), "the window to move again");
// Minimised by the window manager, the window comes back through unminimize.
await tamberly.invoke("tray_set", { face: "idle", title: "minimize:Quillmore#1", tooltip: "Quillmore" });
await until(() => tamberly.invoke(W("is_minimized"), {}), "the window to be minimised");
await tamberly.invoke(W("unminimize"), {});
await until(async () => !(await tamberly.invoke(W("is_minimized"), {})), "the window to come back");
// A fixed-size window is not maximised.
await tamberly.invoke(W("internal_toggle_maximize"), { label: "island" });
if (await tamberly.invoke(W("is_maximized"), { label: "island" })) failed.push({ check: "island maximised" });
// The developer tools open and close again.
await tamberly.invoke("plugin:webview|internal_toggle_devtools", {});
await until(() => tamberly.invoke("test:inspector", {}), "the inspector to open");
await tamberly.invoke("plugin:webview|internal_toggle_devtools", {});
await until(async () => !(await tamberly.invoke("test:inspector", {})), "the inspector to close");
// An image is a resource until it is closed.
const rid = await tamberly.invoke("plugin:image|new", { rgba: [0, 0, 0, 255], width: 1, height: 1 });
const closed = [await call("plugin:resources|close", { rid }), await call("plugin:resources|close", { rid })];
if (!is(null)(closed[0]) || !refused("no resource")(closed[1])) failed.push({ check: "close", got: closed });
return { failed };
