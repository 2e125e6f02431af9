// host: host: label key:Return
// stdout: {"screen":"workspaces","dialog":"New workspace"}
// "Open a terminal" on the welcome screen, pressed with the keyboard, goes to the workspaces with
// the new-workspace dialog open, whose workspace opens the terminal.
const welcome = await until(() => document.querySelector("[data-testid=welcome]"), "the welcome screen");
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const step = (text) => [...welcome.querySelectorAll(".welcome-step button")].find((b) => b.textContent === text);
step("Open a terminal").focus();
await tamberly.invoke("tray_set", { face: "idle", title: "key:Return", tooltip: "Quillmore" });
const dialog = await until(() => document.querySelector("[role=dialog] h2"), "the dialog");
return { screen: document.body.dataset.screen, dialog: dialog.textContent };
