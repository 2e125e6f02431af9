// mulvo: yes
// sshd: yes
// stdout: ["Loop","remote",true,"paired-42",0]
// A live terminal on a paired machine: a workspace made there through the dialog opens its first
// pane over SSH, a command typed in runs in that machine's shell and its output is painted in the
// terminal, and closing the workspace (confirmed) takes it and its terminal away.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
// The machine list waits for each machine's multiplexer to answer over SSH.
const machine = await until(() => screen.querySelector(".ws-machine[data-machine=loop]"), "the paired machine", 40);
const out = [machine.querySelector(".ws-machine-name").firstChild.textContent];
screen.querySelector("[data-testid=new-workspace]").click();
const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
name.value = "remote";
name.dispatchEvent(new Event("input", { bubbles: true }));
const select = document.querySelector("#new-workspace-machine");
select.value = "loop";
select.dispatchEvent(new Event("change", { bubbles: true }));
(await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();

const ws = await until(() => [...machine.querySelectorAll(".ws-workspace-name")].find((n) => n.textContent === "remote"),
  "the new workspace under the paired machine");
out.push(ws.textContent);
await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
out.push(true);

terminalPaste("echo paired-$((6*7))\n");
await until(() => terminalLines().some((l) => l.trim() === "paired-42"), "the command's output");
out.push(terminalLines().find((l) => l.trim() === "paired-42").trim());

machine.querySelector(`[aria-label="Close remote"]`).click();
(await until(() => button(document.querySelector(".dialog") ?? document, "Close workspace"), "the confirmation")).click();
await until(() => !machine.querySelector(".ws-workspace"), "the workspace to go");
out.push(screen.querySelectorAll("[data-testid=terminal]").length);
return out;
