// stdout: {"payload":{"id":"cmd:accounts"},"screen":"accounts"}
// host: host: label key:ctrl+2
// A shortcut of a front-end menu item reaches the page as "tray-action", and the page goes to
// the item's screen.
await until(() => document.body.dataset.chrome === "ready", "the menu");
const got = new Promise((resolve) => tamberly.listen("tray-action", (e) => resolve(e.payload)));
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await tamberly.invoke("tray_set", { face: "idle", title: "key:ctrl+2", tooltip: "Quillmore" });
const payload = await got;
await until(() => document.body.dataset.screen === "accounts", "the accounts screen");
return { payload, screen: document.body.dataset.screen };
