// window: tray
// fixture: yes
// stdout: {"came":true,"nothing":0,"outside":0}
// Tab round the tray window, pressed for real on the display, one press at a time: every press
// puts the focus on a control, from the last one straight to the first, never on the page itself.
await until(() => document.body.dataset.view === "tray", "the tray view");
await until(() => document.querySelector(".tray-account .meter"), "the meters");
await tamberly.invoke("tray_set", { face: "idle", title: "activate:800,0#1", tooltip: "Quillmore" });
await until(() => tamberly.invoke("plugin:window|is_focused", { label: "tray" }), "the focus on the tray");
return tabRound(40);
