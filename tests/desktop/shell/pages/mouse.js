// stdout: {"downs":2,"pressed":false}
// host: host: label click:3#2
// Left and right presses anywhere on the display count; the middle button does not.
const before = await tamberly.invoke("mouse_downs", {});
const click = (b, n) => tamberly.invoke("tray_set", { face: "idle", title: `click:${b}#${n}`, tooltip: "Quillmore" });
await click(1, 1);
await until(async () => (await tamberly.invoke("mouse_downs", {})) - before >= 1, "the left press");
await click(2, 1);
await click(3, 2);
await until(async () => (await tamberly.invoke("mouse_downs", {})) - before >= 2, "the right press");
await new Promise((r) => setTimeout(r, 300));
return { downs: (await tamberly.invoke("mouse_downs", {})) - before, pressed: await tamberly.invoke("mouse_pressed", {}) };
