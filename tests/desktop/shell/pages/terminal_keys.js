// mulvo: yes
// stdout: {"interrupted":"after-42","neverRan":true,"bytes":"01 1a 18 16 0d 11 12 17 03 1b 5b 32 31 7e 1b 5b 32 33 7e","stillShown":true,"screenAfterGo":"workspaces","goOutside":"overview","quitAsked":"Quit Quillmore?","quitWords":"A terminal is open. It closes here; what runs in it keeps running in the multiplexer.","quitCancelled":true,"terminalOpen":true,"tabStays":true,"leftBack":"Paste","ringBack":true,"backIn":true,"leftForward":true}
// On the built multiplexer, keys pressed for real on the display: in a workspace terminal,
// Ctrl+C interrupts the program that runs there, and every key the menu bar has a shortcut for
// (Edit, Window, Quit, Go, Refresh) or the window keeps (F10, F11, Ctrl+W) reaches the program
// byte for byte, leaving the window as it was; outside the terminal the shortcuts work again, and
// Ctrl+Q with a terminal open asks first, Escape keeping everything. Ctrl+Tab and Ctrl+Shift+Tab
// move the focus on out of the terminal (which keeps Tab and Shift+Tab), the ring showing.
const screenOf = () => document.body.dataset.screen;
const area = () => document.querySelector("[data-testid=terminal] textarea");
const lines = () => terminalLines().map((l) => l.trim());

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
await newWorkspace("keys");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
await until(() => document.activeElement === area(), "the terminal to take the keyboard");

const out = {};
// Ctrl+C ends a program that would otherwise run for a long time; what follows it never runs.
terminalPaste("sleep 1000; echo slept\n");
await press("ctrl+c");
terminalPaste("echo after-$((6*7))\n");
out.interrupted = await until(() => lines().find((l) => l === "after-42"), "the shell after Ctrl+C");
out.neverRan = !lines().includes("slept");

// In raw mode the program reads each key's bytes as the terminal sends them.
terminalPaste("clear; stty raw -echo; head -c 19 | od -An -tx1 | tr -s ' \\n' '  '; echo; stty sane\n");
await new Promise((r) => setTimeout(r, 300)); // the shell to start reading: nothing is lost if it is late
await press("ctrl+a ctrl+z ctrl+x ctrl+v ctrl+m ctrl+q ctrl+r ctrl+w ctrl+c F10 F11");
out.bytes = await until(() => lines().find((l) => /^01 /.test(l)), "the program's bytes");
out.stillShown = (await tamberly.invoke("plugin:window|is_visible", {})) &&
  !(await tamberly.invoke("plugin:window|is_minimized", {})) && !(await tamberly.invoke("plugin:window|is_fullscreen", {}));
await press("ctrl+1");
out.screenAfterGo = screenOf();

// Outside the terminal the menu bar's shortcuts are there again.
area().blur();
document.getElementById("content").focus();
await press("ctrl+1", false);
out.goOutside = await until(() => screenOf() === "overview" && screenOf(), "the overview by its shortcut");
await press("ctrl+5", false);
await until(() => screenOf() === "workspaces" && document.querySelector("[data-testid=terminal][data-state=open]"), "the workspace again");
document.getElementById("content").focus();
await press("ctrl+q", false);
const dialog = await until(() => document.querySelector("[role=dialog]"), "the question before quitting");
out.quitAsked = dialog.querySelector("h2").textContent;
out.quitWords = dialog.querySelector(".confirm-body").textContent;
await press("Escape");
out.quitCancelled = await until(() => !document.querySelector("[role=dialog]"), "the question to close");
out.terminalOpen = !!document.querySelector("[data-testid=terminal][data-state=open]");

area().focus();
await press("Tab shift+Tab");
out.tabStays = document.activeElement === area();
await press("ctrl+shift+Tab");
out.leftBack = document.activeElement.textContent.trim();
out.ringBack = ringShown(document.activeElement);
await press("Tab");
out.backIn = document.activeElement === area();
await press("ctrl+Tab");
out.leftForward = document.activeElement !== document.body && !document.querySelector("[data-testid=terminal]").contains(document.activeElement);
return out;
