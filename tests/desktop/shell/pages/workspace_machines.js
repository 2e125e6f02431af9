// mulvo: yes
// machine: ssh://walker@127.0.0.1:9 Build box
// stdout: {"offlineInTree":true,"localLabel":true,"listed":"Build box","offlineInList":true,"renamed":"Lab server","renamedInTree":true,"refusedInItsWords":true,"unreachedKind":"connection","notAdded":true,"keptAfterForget":1,"emptyList":true,"inTreeAfterRemove":false,"listedAfterRemove":false}
// The machines of the workspace screen, on the built multiplexer's catalogue with one machine
// where nothing answers: it is listed offline with why, beside this computer by its own name;
// renaming shows the new name in the dialog and the tree; adding a machine that refuses the
// connection shows the command's refusal word for word, names the failed step and adds nothing; forgetting and
// removing are asked first, and a removed machine leaves the list and the tree.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const dialog = () => document.querySelector(".dialog");
const field = (label) => {
  const l = [...dialog().querySelectorAll("label")].find((e) => e.textContent === label);
  return document.getElementById(l.htmlFor);
};
const fill = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
// A button once it can be pressed (the dialog enables it after the typed text arrives).
const ready = (find, what) => until(() => { const b = find(); return b && !b.disabled && b; }, what);
// A button of the dialog's action row, once that dialog shows.
const action = (text) => until(() => { const a = dialog()?.querySelector(".dialog-actions"); return a && button(a, text); }, text);
const ID = "127-0-0-1";
const row = () => document.querySelector(`[data-testid=machines] [data-machine="${ID}"]`);
const heading = () => document.querySelector(`.ws-tree [data-machine="${ID}"] .ws-machine-name`);
const out = {};

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
out.offlineInTree = (await until(heading, "the machine in the tree")).textContent.includes("offline");

(await until(() => document.querySelector("[data-testid=machines-button]"), "the machines button")).click();
const local = await until(() => document.querySelector("[data-testid=machines] [data-machine=local] .row-title"), "this computer");
out.localLabel = local.textContent === (await call("local_label")).value;
out.listed = (await until(row, "the catalogue machine")).querySelector(".row-title").textContent;
out.offlineInList = row().textContent.includes("Offline");

// Renamed: the dialog and the tree follow.
row().querySelector('[aria-label="Rename Build box"]').click();
fill(await until(() => dialog()?.querySelector("input"), "the rename dialog"), "Lab server");
(await ready(() => button(dialog(), "Rename"), "the rename button")).click();
out.renamed = await until(() => row()?.querySelector(".row-title").textContent === "Lab server" && "Lab server", "the new name");
out.renamedInTree = await until(() => heading().textContent.startsWith("Lab server"), "the new name in the tree");

// A machine whose multiplexer does not answer is refused with the command's own words.
const target = "ssh://walker@127.0.0.1:19";
const want = await call("machine_add", { label: "Second", target, session: null });
document.querySelector("[data-testid=add-machine]").click();
await until(() => dialog()?.querySelector("[data-testid=add-machine-submit]"), "the add dialog");
fill(field("Name"), "Second");
fill(field("SSH target"), target);
(await ready(() => dialog().querySelector("[data-testid=add-machine-submit]"), "the add button")).click();
const error = await until(() => dialog().querySelector(".error-text"), "the refusal");
out.refusedInItsWords = !want.ok && error.textContent === want.value && error.textContent === "127.0.0.1 port 19: no connection (Connection refused)";
out.unreachedKind = dialog().querySelector("[data-testid=add-machine-unreached]").dataset.kind;
button(dialog(), "Cancel").click();
await until(row, "the list again");
out.notAdded = document.querySelectorAll("[data-testid=machines] [data-machine]").length === 2;

// Forgotten: asked first, and the machine stays listed.
row().querySelector('[aria-label="Forget Lab server"]').click();
(await action("Forget")).click();
await until(row, "the list after forgetting");
out.keptAfterForget = document.querySelectorAll(`[data-testid=machines] [data-machine="${ID}"]`).length;

// Removed: asked first, then gone from the list and the tree.
row().querySelector('[aria-label="Remove Lab server"]').click();
(await action("Remove")).click();
await until(() => document.querySelector("[data-testid=machines]") && !row(), "the machine to go");
out.emptyList = dialog().textContent.includes("No other machines yet");
dialog().querySelector("[aria-label=Close]").click();
await until(() => !dialog(), "the dialog to close");
out.inTreeAfterRemove = heading() !== null;
out.listedAfterRemove = (await call("machines_list")).value.some((m) => m.id === ID);
return out;
