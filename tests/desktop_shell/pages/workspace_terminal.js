// mulvo: yes
// stdout: ["walk",true,"walk-42",true,true,0]
// On the built multiplexer: a new workspace opens a live terminal on its first pane; a command
// typed in runs in the pane's shell and its output is painted; a smaller view resizes the pane
// (the shell sees the rows the view shows); closing the workspace removes it and its terminal.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
screen.querySelector("[data-testid=new-workspace]").click();
const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
name.value = "walk";
name.dispatchEvent(new Event("input", { bubbles: true }));
(await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();

const out = [];
const ws = await until(() => [...screen.querySelectorAll(".ws-workspace-name")].find((n) => n.textContent === "walk"), "the new workspace in the tree");
out.push(ws.textContent);
await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
out.push(true);

terminalPaste("echo walk-$((6*7))\n");
await until(() => terminalLines().some((l) => l.trim() === "walk-42"), "the command's output");
out.push(terminalLines().find((l) => l.trim() === "walk-42").trim());

// A shorter view: the pane follows, and the shell reads the new size.
const before = terminalLines().length;
document.querySelector("[data-testid=terminal] .terminal-host").style.flex = "none";
document.querySelector("[data-testid=terminal] .terminal-host").style.height = "160px";
await until(() => terminalLines().length < before, "fewer rows");
const rows = terminalLines().length;
terminalPaste("clear; stty size\n");
const size = await until(() => terminalLines().map((l) => l.trim()).find((l) => /^\d+ \d+$/.test(l)), "the size the shell sees");
out.push(Number(size.split(" ")[0]) === rows);
out.push(rows < before);

// Closing the workspace, with its confirmation.
screen.querySelector(`[aria-label="Close walk"]`).click();
(await until(() => button(document.querySelector(".dialog") ?? document, "Close workspace"), "the confirmation")).click();
await until(() => !screen.querySelector(".ws-workspace"), "the workspace to go");
out.push(screen.querySelectorAll("[data-testid=terminal]").length);
return out;
