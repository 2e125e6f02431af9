// host: host: status Passive
// host: host: status Active
// stdout: {"failed":[]}
// The menu and menu-bar icon operations a page may call: menus made item by item, changed, shown
// as the menu bar, as a pop-up and as an icon's menu, with every choice reaching the item's
// channel; icons made, clicked, changed, hidden and removed. The failed checks are the verdict.
const failed = [];
const check = (what, ok, detail) => { if (!ok) failed.push({ check: what, got: detail }); };
const M = (op) => "plugin:menu|" + op;
const T = (op) => "plugin:tray|" + op;

const chosen = [];
const handler = new tamberly.Channel((id) => chosen.push(id));
const image = await tamberly.invoke("plugin:image|new", { rgba: new Array(16 * 16 * 4).fill(255), width: 16, height: 16 });
const [menu, menuId] = await tamberly.invoke(M("new"), {
  kind: "Menu",
  handler,
  options: {
    id: "page-menu",
    items: [
      { id: "one", text: "One", handler },
      { id: "check", text: "Check", checked: true },
      { item: "Separator" },
      { id: "sub", text: "Sub", items: [{ id: "inner", text: "Inner", handler }] },
      { id: "icon", text: "Icon", icon: "Folder" },
    ],
  },
});
check("new", menuId === "page-menu", menuId);
const items = await tamberly.invoke(M("items"), { rid: menu, kind: "Menu" });
check("items", JSON.stringify(items.map(([, id, kind]) => [id, kind])) ===
      JSON.stringify([["one", "MenuItem"], ["check", "Check"], [items[2][1], "Predefined"], ["sub", "Submenu"], ["icon", "Icon"]]), items);
const ref = (id) => items.find((i) => i[1] === id);
const [one, check_, , sub, icon] = [ref("one"), ref("check"), null, ref("sub"), ref("icon")];
const rows = [
  [M("get"), { rid: menu, kind: "Menu", id: "inner" }, (r) => r.ok && r.value[1] === "inner" && r.value[2] === "MenuItem"],
  [M("get"), { rid: menu, kind: "Menu", id: "nope" }, is(null)],
  [M("text"), { rid: one[0], kind: "MenuItem" }, is("One")],
  [M("is_enabled"), { rid: one[0], kind: "MenuItem" }, is(true)],
  [M("set_enabled"), { rid: one[0], kind: "MenuItem", enabled: true }, is(null)],
  [M("is_enabled"), { rid: items[2][0], kind: "Predefined" }, refused("unexpected menu item kind")],
  [M("set_accelerator"), { rid: one[0], kind: "MenuItem", accelerator: "CmdOrCtrl+1" }, is(null)],
  [M("set_accelerator"), { rid: sub[0], kind: "Submenu", accelerator: "CmdOrCtrl+2" }, refused("unexpected menu item kind")],
  [M("is_checked"), { rid: check_[0] }, is(true)],
  [M("set_checked"), { rid: check_[0], checked: false }, is(null)],
  [M("is_checked"), { rid: check_[0] }, is(false)],
  [M("is_checked"), { rid: one[0] }, refused("no Check")],
  [M("set_icon"), { rid: icon[0], kind: "Icon", icon: image }, is(null)],
  [M("set_icon"), { rid: one[0], kind: "MenuItem", icon: image }, refused("unexpected menu item kind")],
  [M("insert"), { rid: menu, kind: "Menu", items: [{ text: "Late" }], position: 99 }, refused("past the end of the menu")],
  [M("remove_at"), { rid: menu, kind: "Menu", position: 99 }, is(null)],
  [M("text"), { rid: 555555, kind: "MenuItem" }, refused("no MenuItem 555555")],
  [M("set_as_help_menu_for_nsapp"), { rid: sub[0] }, is(null)],
  [M("create_default"), {}, (r) => r.ok && r.value[1] === "default"],
];
for (const [op, args, ok] of rows) {
  const r = await call(op, args);
  if (!ok(r)) failed.push({ op, args, got: r });
}
// Changes: new items at the end, the start and a place; removing one by reference and by place.
await tamberly.invoke(M("append"), { rid: sub[0], kind: "Submenu", items: [{ id: "last", text: "Last" }] });
await tamberly.invoke(M("prepend"), { rid: sub[0], kind: "Submenu", items: [{ id: "first", text: "First" }] });
await tamberly.invoke(M("insert"), { rid: sub[0], kind: "Submenu", items: [{ id: "mid", text: "Mid" }], position: 1 });
await tamberly.invoke(M("set_text"), { rid: one[0], kind: "MenuItem", text: "Uno" });
const last = await tamberly.invoke(M("get"), { rid: menu, kind: "Menu", id: "last" });
await tamberly.invoke(M("remove"), { rid: sub[0], kind: "Submenu", item: [last[0], last[2]] });
check("remove again", refused("not in this menu")(await call(M("remove"), { rid: sub[0], kind: "Submenu", item: [last[0], last[2]] })));
const removed = await tamberly.invoke(M("remove_at"), { rid: sub[0], kind: "Submenu", position: 0 });
check("remove_at", removed[1] === "first", removed);
await tamberly.invoke(M("set_as_windows_menu_for_nsapp"), { rid: sub[0] });

// The menu as the menu bar: it shows the changes, its items reach their channel, the application's
// own handlers still see every choice, and the menu it replaced comes back as a resource.
const before = await tamberly.invoke("test:menu_labels", { path: [] });
const previous = await tamberly.invoke(M("set_as_app_menu"), { rid: menu });
check("previous menu", Array.isArray(previous) && typeof previous[0] === "number", previous);
check("bar", is(["Uno", "Check", "-", "Sub", "Icon"])({ ok: true, value: await tamberly.invoke("test:menu_labels", { path: [] }) }));
check("submenu", is(["Mid", "Inner", "-", "Quillmore"])({ ok: true, value: await tamberly.invoke("test:menu_labels", { path: ["Sub"] }) }));
await tamberly.invoke("test:menu_activate", { path: ["Uno"] });
await tamberly.invoke("test:menu_activate", { path: ["Sub", "Inner"] });
await until(() => chosen.length >= 2, "the choices to arrive");
// The same menu as a pop-up in the island, and as the island's own menu bar.
await tamberly.invoke(M("popup"), { rid: menu, kind: "Menu", at: { Logical: { x: 10, y: 10 } } });
await tamberly.invoke("test:menu_activate", { popup: true, path: ["Uno"] });
await until(() => chosen.length >= 3, "the pop-up's choice");
check("window menu", is(null)(await call(M("set_as_window_menu"), { rid: menu, window: "island" })));
check("island bar", is(["Uno", "Check", "-", "Sub", "Icon"])({ ok: true, value: await tamberly.invoke("test:menu_labels", { label: "island", path: [] }) }));
check("chosen", JSON.stringify(chosen) === JSON.stringify(["one", "inner", "one"]), chosen);
// The application's menu comes back.
await tamberly.invoke(M("set_as_app_menu"), { rid: previous[0] });
const after = await tamberly.invoke("test:menu_labels", { path: [] });
check("restored", JSON.stringify(after) === JSON.stringify(before) && before[0] === "Quillmore", [before, after]);

// An icon of the page's own, with the menu above; its clicks and its menu's choices reach the page.
const clicks = [];
const clicked = new tamberly.Channel((e) => clicks.push(e));
const home = await tamberly.invoke("plugin:path|resolve_directory", { directory: 21 });
const [tray, trayId] = await tamberly.invoke(T("new"), {
  options: { id: "page-icon", tooltip: "Page", menu: [menu, "Menu"], icon: image, iconAsTemplate: true, tempDirPath: home },
  handler: clicked,
});
check("tray id", trayId === "page-icon", trayId);
const trayRows = [
  [T('get_by_id'), {id: 'page-icon'}, is(tray)],
  [T('get_by_id'), {id: 'nope'}, is(null)],
  [T('get_by_id'), {id: 'main'}, (r) => r.ok && typeof r.value === 'number'],
  [T('new'), {options: {id: 'page-icon'}, handler: clicked}, refused('a tray icon with id page-icon exists')],
  // A refused icon leaves none behind: the same id can be made afterwards.
  [T('new'), {options: {id: 'bad', iconIsTemplate: 'yes'}}, refused('iconIsTemplate')],
  [T('new'), {options: {id: 'bad', icon: 'no such image'}}, (r) => !r.ok],
  [T('get_by_id'), {id: 'bad'}, is(null)],
  [T('set_tooltip'), {rid: tray, tooltip: 'Still the page'}, is(null)],
  [T('set_icon_as_template'), {rid: tray, asTemplate: false}, is(null)],
  [T('set_icon_with_as_template'), {rid: tray, icon: image, asTemplate: true}, is(null)],
  [T('set_show_menu_on_left_click'), {rid: tray, onLeft: false}, is(null)],
  [T('set_temp_dir_path'), {rid: tray, path: 'relative/folder'}, refused('not an existing folder')],
  [T('set_temp_dir_path'), {rid: tray, path: null}, is(null)],
  [T('set_icon'), {rid: tray, icon: null}, is(null)],
  [T('set_icon'), {rid: tray, icon: image}, is(null)],
  [T('set_menu'), {rid: tray, menu: null}, is(null)],
  [T('set_menu'), {rid: tray, menu: [menu, 'Menu']}, is(null)],
  [T('set_title'), {rid: 777777, title: 'x'}, refused('no tray icon 777777')],
];
for (const [op, args, ok] of trayRows) {
  const r = await call(op, args);
  if (!ok(r)) failed.push({ op, args, got: r });
}
const host = (request) => tamberly.invoke(T("set_title"), { rid: tray, title: request });
await host("activate:5,6#1");
await host("middle:7,8#2");
await until(() => clicks.length >= 2, "the icon's clicks");
check("clicks", JSON.stringify(clicks.map((c) => [c.type, c.id, c.button, c.position.x, c.position.y])) ===
      JSON.stringify([["Click", "page-icon", "Left", 5, 6], ["Click", "page-icon", "Middle", 7, 8]]), clicks);
await host("menu:Uno#3");
await until(() => chosen.length >= 4, "the icon menu's choice");
await host("menu:Sub/Inner#4");
await until(() => chosen.length >= 5, "the icon submenu's choice");
check("icon menu", JSON.stringify(chosen.slice(3)) === JSON.stringify(["one", "inner"]), chosen);
await tamberly.invoke(T("set_visible"), { rid: tray, visible: false });
await tamberly.invoke(T("set_visible"), { rid: tray, visible: true });
check("remove", is(null)(await call(T("remove_by_id"), { id: "page-icon" })));
check("remove again", refused("no tray icon with id page-icon")(await call(T("remove_by_id"), { id: "page-icon" })));
return { failed };
