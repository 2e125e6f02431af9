// window: tray
// mulvo: yes
// stdout: {"hidden":true,"mainShown":true,"mainFocused":true,"stillRunning":true}
// The tray window's Quit with a terminal open goes the way of the menus' Quit: the program does
// not end, and the main window comes forward, where its page asks first.
await until(() => document.body.dataset.view === "tray", "the tray view");
const frames = [];
await tamberly.invoke("term_open", { cols: 80, rows: 24, onFrame: new tamberly.Channel((m) => frames.push(m)) });
await until(() => frames.length, "the terminal's first frame", 60);
await tamberly.invoke("plugin:window|hide", { label: "main" });
const out = {};
out.hidden = !(await tamberly.invoke("plugin:window|is_visible", { label: "main" }));
const quit = await until(() => [...document.querySelectorAll(".tray-foot button")].find((b) => b.textContent.trim() === "Quit"),
  "the Quit button");
quit.click();
out.mainShown = await until(() => tamberly.invoke("plugin:window|is_visible", { label: "main" }), "the main window to come forward");
out.mainFocused = await until(() => tamberly.invoke("plugin:window|is_focused", { label: "main" }), "the main window to take the focus");
out.stillRunning = true;  // a quit at once would have ended the program before this verdict
return out;
