// mulvo: yes
// repo: yes
// stdout: {"workspace":"walk-tree","sub":"project (worktree)","terminalInCheckout":true,"refusalShown":true,"worktrees":2,"ignored":[".env"],"dialogClosed":true,"terminals":0,"worktreesAfter":1}
// On the built multiplexer and a throwaway repository: a new worktree made in the dialog opens a
// workspace whose terminal works in the new checkout; a branch that exists is refused in the
// dialog with the command's own text; "Remove worktree" asks first, lists the files git ignores
// there and asks again, then the workspace and the checkout go while the main checkout stays.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const fill = (testid, text) => {
  const input = document.querySelector(`.dialog [data-testid=${testid}]`);
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const type = (text) => {
  const area = document.querySelector("[data-testid=terminal] textarea");
  const data = new DataTransfer();
  data.setData("text/plain", text);
  area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
};
const rowLines = () => [...document.querySelectorAll("[data-testid=terminal] .xterm-rows > div")].map((d) => d.textContent.trim());
const worktrees = async () =>
  (await tamberly.invoke("mulvo_call", { machine: null, method: "worktree.list", params: { path: "~/project" } })).worktrees;
const newWorktree = async (branch) => {
  screen.querySelector("[data-testid=new-worktree]").click();
  await until(() => document.querySelector(".dialog [data-testid=worktree-repository]"), "the new-worktree dialog");
  fill("worktree-repository", "~/project");
  fill("worktree-branch", branch);
  const create = await until(() => { const b = document.querySelector("[data-testid=create-worktree]"); return b && !b.disabled && b; }, "the create button");
  create.click();
};

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
const out = {};

await newWorktree("walk-tree");
const head = await until(() => [...screen.querySelectorAll(".ws-workspace-head")].find((h) => h.querySelector(".ws-workspace-name")?.textContent === "walk-tree"), "the worktree's workspace");
out.workspace = head.querySelector(".ws-workspace-name").textContent;
out.sub = head.querySelector(".row-sub").textContent;
await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
await until(() => rowLines().some((l) => /[#$]$/.test(l)), "the shell prompt");
type("pwd\n");
out.terminalInCheckout = !!await until(() => rowLines().find((l) => l.endsWith("/project-walk-tree")), "the checkout's folder");

// The same branch again: the dialog stays and shows the command's refusal word for word.
let direct = null;
try {
  await tamberly.invoke("mulvo_call", { machine: null, method: "worktree.create", params: { path: "~/project", branch: "walk-tree" } });
} catch (e) { direct = e; }
await newWorktree("walk-tree");
out.refusalShown = !!await until(() => { const t = document.querySelector(".dialog .error-text"); return direct !== null && t && t.textContent === direct; }, "the refusal");
button(document.querySelector(".dialog"), "Cancel").click();
await until(() => !document.querySelector(".dialog"), "the dialog to close");
out.worktrees = (await worktrees()).length;

// A file git ignores in the checkout would go with it: the first yes lists it and keeps the
// worktree, the second deletes it with the checkout.
type("echo secret > .env && echo .env >> \"$(git rev-parse --git-common-dir)/info/exclude\"\n");
await until(async () => (await tamberly.invoke("path_kinds", { paths: ["~/project-walk-tree/.env"] }))[0] === "file", "the ignored file");
head.querySelector(`[aria-label="Remove worktree walk-tree"]`).click();
(await until(() => button(document.querySelector(".dialog") ?? document, "Remove worktree"), "the confirmation")).click();
const listed = await until(() => document.querySelectorAll(".dialog [data-testid=worktree-ignored] li").length
  && [...document.querySelectorAll(".dialog [data-testid=worktree-ignored] li")], "the ignored files");
out.ignored = listed.map((li) => li.textContent);
(await until(() => button(document.querySelector(".dialog"), "Delete them and remove"), "the second question")).click();
// The multiplexer's event takes the workspace off the list before the command's reply closes the
// dialog, so wait for the whole end state, not its first sign.
await until(() => !screen.querySelector(".ws-workspace") && !document.querySelector(".dialog")
  && !screen.querySelector("[data-testid=terminal]"), "the workspace, its terminal and the dialog to go");
out.dialogClosed = !document.querySelector(".dialog");
out.terminals = screen.querySelectorAll("[data-testid=terminal]").length;
out.worktreesAfter = (await worktrees()).length;
return out;
