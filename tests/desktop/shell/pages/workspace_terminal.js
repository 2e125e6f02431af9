// mulvo: yes
// stdout: {"workspace":"walk","prompt":true,"output":"walk-42","copied":"Copied 7 characters","copyModeOn":false,"shellSize":true,"fewerRows":true,"staged":true,"pathTyped":true,"viewerPath":true,"imageSize":{"width":8,"height":8},"imageCount":"1 of 1","viewerOpen":false,"newTabOff":true,"terminals":0,"error":null}
// On the built multiplexer: a new workspace opens a live terminal on its first pane; a command
// typed in runs in the pane's shell and its output is painted; copy mode, from the keyboard
// alone, selects that output and copies exactly it; a smaller view resizes the pane (the shell
// sees the rows the view shows); a pasted image is staged, its path typed at the prompt, and it
// opens large in the viewer; New tab turns off with the multiplexer's reason once it has none; closing the
// workspace removes it and its terminal.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const key = (k, init = {}) => document.querySelector("[data-testid=terminal] textarea")
  .dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
const toastText = (start) => [...document.querySelectorAll(".toast")].map((t) => t.textContent).find((t) => t.startsWith(start));

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
screen.querySelector("[data-testid=new-workspace]").click();
const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
name.value = "walk";
name.dispatchEvent(new Event("input", { bubbles: true }));
(await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();

const out = {};
const ws = await until(() => [...screen.querySelectorAll(".ws-workspace-name")].find((n) => n.textContent === "walk"), "the new workspace in the tree");
out.workspace = ws.textContent;
await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
out.prompt = true;

terminalPaste("echo walk-$((6*7))\n");
await until(() => terminalLines().some((l) => l.trim() === "walk-42"), "the command's output");
out.output = terminalLines().find((l) => l.trim() === "walk-42").trim();

// Copy mode: from the prompt after the output, up one line, from its start to the end of its text.
await until(() => {
  const lines = terminalLines().map((l) => l.trim());
  return /^[#$]/.test(lines[lines.indexOf("walk-42") + 1] ?? "");
}, "the prompt after the output");
key(" ", { code: "Space", ctrlKey: true, shiftKey: true });
await until(() => document.querySelector("[data-testid=terminal] .terminal-mode[role=status]"), "copy mode");
for (const k of ["ArrowUp", "0", "v", "$", "Enter"]) key(k);
out.copied = await until(() => toastText("Copied"), "the copy");
out.copyModeOn = document.querySelector("[data-testid=terminal] .terminal-mode[role=status]") !== null;

// A shorter view: the pane follows, and the shell reads the new size.
const before = terminalLines().length;
document.querySelector("[data-testid=terminal] .terminal-host").style.flex = "none";
document.querySelector("[data-testid=terminal] .terminal-host").style.height = "160px";
await until(() => terminalLines().length < before, "fewer rows");
const rows = terminalLines().length;
// The new size reaches the pane a moment after the view has it: the shell is asked again (each
// answer marked with its attempt) until it sees that many rows; a size it never sees fails.
let attempt = 0;
const size = await until(async () => {
  const mark = `size-${++attempt}`;
  terminalPaste(`clear; echo ${mark} $(stty size)\n`);
  const seen = await until(() => terminalLines().map((l) => l.trim()).find((l) => l.startsWith(mark + " ")), "the size the shell sees");
  const answer = seen.slice(mark.length + 1);
  return Number(answer.split(" ")[0]) === rows ? answer : null;
}, "the shell to see the rows the view shows");
out.shellSize = Number(size.split(" ")[0]) === rows;
out.fewerRows = rows < before;

// An image pasted into the terminal: staged, its path typed at the prompt, shown large.
const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGN4IK2CFTEMLQkAOGxHwR855CAAAAAASUVORK5CYII="), (c) => c.charCodeAt(0));
const image = new DataTransfer();
image.items.add(new File([png], "shot.png", { type: "image/png" }));
document.querySelector("[data-testid=terminal] textarea")
  .dispatchEvent(new ClipboardEvent("paste", { clipboardData: image, bubbles: true, cancelable: true }));
const thumb = await until(() => document.querySelector("[data-testid=terminal] .terminal-thumb"), "the staged image");
const path = thumb.title;
out.staged = path.startsWith("/") && path.endsWith(".png");
out.pathTyped = await until(() => terminalLines().join("").replace(/\s/g, "").includes(path.replace(/\s/g, "")), "the path at the prompt");
thumb.click();
const viewer = await until(() => document.querySelector("[data-testid=image-viewer]"), "the image viewer");
const shown = await until(() => viewer.querySelector("img")?.complete && viewer.querySelector("img"), "the image to load");
out.viewerPath = viewer.querySelector(".image-path").textContent === path;
out.imageSize = { width: shown.naturalWidth, height: shown.naturalHeight };
out.imageCount = document.querySelector(".image-count").textContent;
viewer.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
await until(() => !document.querySelector("[data-testid=image-viewer]"), "the viewer to close");
out.viewerOpen = document.querySelector("[data-testid=image-viewer]") !== null;

// A new tab, which this multiplexer has not: once it says so the button is off, its tooltip
// the multiplexer's reason, and no error stays under the head.
const refusal = await call("mulvo_call", { machine: null, method: "tab.create", params: { workspace_id: screen.querySelector(".ws-workspace").dataset.workspace } });
button(screen.querySelector(".ws-pane-head"), "New tab").click();
const off = await until(() => {
  const b = button(screen.querySelector(".ws-pane-head"), "New tab");
  return b.getAttribute("aria-disabled") === "true" ? b : null;
}, "the new-tab button to turn off");
out.newTabOff = !refusal.ok && refusal.value === `unsupported: ${off.title}` && !screen.querySelector(".ws-main > .error-row");

// Closing the workspace, with its confirmation.
screen.querySelector(`[aria-label="Close walk"]`).click();
(await until(() => button(document.querySelector(".dialog") ?? document, "Close workspace"), "the confirmation")).click();
await until(() => !screen.querySelector(".ws-workspace"), "the workspace to go");
// The terminal's view goes with the selection, a render after the tree.
out.terminals = await settled(() => screen.querySelectorAll("[data-testid=terminal]").length, (n) => n === 0);
// The stream and the screen's own reads never leave an error on this computer.
out.error = screen.querySelector(".ws-error")?.textContent ?? null;
return out;
