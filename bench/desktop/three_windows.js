// Shows the tray and the island beside the main window, then idles while the driver measures.
await tamberly.invoke("plugin:window|show", { label: "tray" });
await tamberly.invoke("plugin:window|show", { label: "island" });
await new Promise((r) => setTimeout(r, 12000));
return "idle";
