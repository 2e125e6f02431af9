// mulvo: yes
// stdout: {"pageMatch":"Quit Quillmore","inView":true,"barClosed":true,"focusBack":true,"fromButton":"Close find","buttonClosed":true,"buttonFocusBack":true,"f5":1,"ctrlR":2,"terminalMatch":"needle-early","selected":true,"noMatch":"No match","hiddenByCtrlW":true}
// Shortcuts outside the terminal, pressed for real on the display: Ctrl+F finds text on the
// screen (the match marked and scrolled into view) and, on a workspace, in the terminal's
// scrollback (the match shown and selected); Escape leaves the find field, or its close button,
// the focus back where it was; F5 and Ctrl+R refresh the screen; Ctrl+W closes (hides) the window.
const screenOf = () => document.body.dataset.screen;
const bar = () => document.querySelector(".find-bar");
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};

await press("ctrl+comma", false);
await until(() => screenOf() === "settings" && document.querySelector(".screen"), "the settings screen");
document.getElementById("content").focus();
await press("ctrl+f", false);
await until(() => bar() && document.activeElement === bar().querySelector("input"), "the find field with the focus");
await press("q u i t space q u i l l");
const match = await until(() => document.querySelector(".find-match"), "the match marked");
out.pageMatch = match.textContent;
const r = match.getBoundingClientRect();
out.inView = r.top >= 0 && r.bottom <= window.innerHeight;
await press("Escape");
out.barClosed = await until(() => !bar(), "the find field to close");
out.focusBack = document.activeElement === document.getElementById("content");
// Escape closes it from its close button too.
await press("ctrl+f", false);
await until(() => bar() && document.activeElement === bar().querySelector("input"), "the find field again");
await press("Tab");
out.fromButton = document.activeElement.getAttribute("aria-label");
await press("Escape");
out.buttonClosed = await settled(() => !bar(), (closed) => closed, 5);
out.buttonFocusBack = document.activeElement === document.getElementById("content");

await press("F5");
out.f5 = Number(document.body.dataset.refresh);
await press("ctrl+r", false);
out.ctrlR = await until(() => document.body.dataset.refresh !== "1" && Number(document.body.dataset.refresh), "the refresh by Ctrl+R");

await press("ctrl+5", false);
await newWorkspace("find");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
terminalPaste("echo needle-early; seq 1 200 | sed 's/^/line-/'\n");
await until(() => terminalLines().some((l) => l.trim() === "line-200"), "the output");
document.getElementById("content").focus();
await press("ctrl+f", false);
await until(() => bar() && document.activeElement === bar().querySelector("input"), "the find field over the terminal");
await press("n e e d l e");
out.terminalMatch = (await until(() => terminalLines().map((l) => l.trim()).find((l) => l.startsWith("needle")), "the match shown")).trim();
out.selected = document.querySelectorAll("[data-testid=terminal] .xterm-selection div").length > 0;
await press("z z z");
out.noMatch = await until(() => bar().querySelector(".find-status").textContent, "the missing match");
await press("Escape");
await until(() => !bar(), "the find field to close");

document.getElementById("content").focus();
await press("ctrl+w", false);
out.hiddenByCtrlW = await until(async () => !(await tamberly.invoke("plugin:window|is_visible", {})), "the window to close");
return out;
