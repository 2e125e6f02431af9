// mulvo: yes
// exit: 0
// host: host: label asked:Quit Quillmore?
// Ctrl+Q pressed for real with a workspace terminal open: the question comes first, and its Quit
// button, reached and pressed with the keyboard, ends the program through the normal exit (status
// 0, before any verdict). The fake host names the question the page showed.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
await newWorkspace("leaving");
document.getElementById("content").focus();
await press("ctrl+q", false);
const dialog = await until(() => document.querySelector("[role=dialog]") && document.querySelector("[role=dialog]").contains(document.activeElement) &&
  document.querySelector("[role=dialog]"), "the question with the focus");
await tamberly.invoke("tray_set", { face: "idle", title: "asked:" + dialog.querySelector("h2").textContent, tooltip: "Quillmore" });
if (document.activeElement.textContent.trim() !== "Cancel") throw new Error("the focus is on " + describe(document.activeElement));
await press("Tab");
if (document.activeElement.textContent.trim() !== "Quit") throw new Error("Tab reached " + describe(document.activeElement));
await press("Return", false);
await forever();
