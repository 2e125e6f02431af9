// host: host: exited quillmore 0
// host: host: exited tamberly 0
// stdout: {"closed":false,"openedByCommand":true,"closedAgain":false,"openedBySecondLaunch":true,"pageKept":true,"windows":["island","main","tray"]}
// Closing the main window hides it; its page stays. `quillmore open` and a second launch of the
// program show it again (the second launch ends at once).
const visible = () => tamberly.invoke("plugin:window|is_visible", {});
const host = (request) => tamberly.invoke("tray_set", { face: "idle", title: request, tooltip: "Quillmore" });
// Alt+F4 is the window manager's: the page sees only the Alt. Now and then (about one press in a
// hundred with twenty cases at once) the manager misses the F4 and the page gets it instead; then
// nothing has asked the window to close, and the keys are pressed again.
let missed = 0;
window.addEventListener("keydown", (e) => { if (e.key === "F4" && e.altKey) missed++; }, true);
const close = async (n) => {
  await tamberly.invoke("plugin:window|set_focus", {});
  await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on the main window");
  for (let attempt = 1; ; attempt++) {
    const before = missed;
    await host(`key:alt+F4#${n}.${attempt}`);
    const outcome = await until(async () => (!(await visible()) ? "closed" : missed > before ? "missed" : null),
      "the main window to close");
    if (outcome === "closed") break;
    if (attempt === 3) throw new Error("the window manager missed Alt+F4 three times");
  }
  return visible();
};
window.__kept = "this page";
const out = {};
out.closed = await close(1);
await host("run:quillmore open");
out.openedByCommand = await until(visible, "quillmore open to show the window");
out.closedAgain = await close(2);
await host("run:tamberly");
out.openedBySecondLaunch = await until(visible, "a second launch to show the window");
out.pageKept = window.__kept === "this page";
out.windows = await tamberly.invoke("plugin:window|get_all_windows", {});
return out;
