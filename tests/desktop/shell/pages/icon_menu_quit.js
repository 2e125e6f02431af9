// exit: 0
// host: host: label menu:quit
// The icon menu's "Quit Quillmore" ends the program through the normal exit, status 0.
await tamberly.invoke("tray_set", { face: "idle", title: "menu:quit", tooltip: "Quillmore" });
await new Promise((r) => setTimeout(r, 30000));
throw new Error("still running");
