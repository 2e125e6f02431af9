// fixture: yes
// stdout: [["usage",true,[]],["insights",true,[]]]
// The screens with charts with the keyboard alone, pressed for real on the display: the shortcuts
// reach them, and Tab walks round each (every bar and cell of its charts included) with the focus
// ring showing on every stop and no stop hidden.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
return await tabRounds([["usage", "3"], ["insights", "4"]]);
