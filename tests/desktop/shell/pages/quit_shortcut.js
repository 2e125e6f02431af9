// exit: 0
// Ctrl+Q pressed for real with no terminal open ends the program at once (status 0, no question
// and no verdict).
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+q", false);
await forever();
