// repo: yes
// stdout: {"notRepository":true,"missingNamed":true,"unstaged":["a.txt","b.txt","c.txt"],"added":["+2","+four"],"staged":["a.txt"],"committed":true,"left":["b.txt","c.txt"],"losses":2,"lossesNamed":true,"afterDiscard":[],"restored":"kept\n","untrackedKind":[null],"emptyLine":true}
// The changes screen on a throwaway repository: a folder outside any repository and one that
// does not exist are told apart (the missing one named), the changed files are listed, a file's diff
// is shown, a file is staged and committed with the commit's summary, and a discard of the rest
// asks first, naming what is lost, then restores the tracked file and deletes the untracked one.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
const type = (el, text) => { el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); };
const paths = (side) => [...document.querySelectorAll(`#changes-${side} [data-path]`)].map((r) => r.dataset.path);

await until(() => document.querySelector("[data-screen=changes]"), "the sidebar");
document.querySelector("[data-screen=changes]").click();
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
const folder = screen.querySelector(".changes-project input");
const show = async (cwd) => { type(folder, cwd); await until(() => !button(screen, "Show changes").disabled, "the button"); button(screen, "Show changes").click(); };
const out = {};

// The home folder is no repository; a missing folder is named as the user typed it.
await show("~");
out.notRepository = !!await until(() => [...screen.querySelectorAll(".empty h3")].find((h) => h.textContent === "Not a git repository"), "the empty state");
await show("~/missing");
out.missingNamed = !!await until(() => screen.querySelector(".error-text")?.textContent === "The folder ~/missing does not exist", "the failure");

await show("~/project");
await until(() => paths("unstaged").length === 3, "the changed files");
out.unstaged = paths("unstaged");

screen.querySelector("#changes-unstaged [data-path='a.txt'] .change-path").click();
await until(() => screen.querySelector(".diff .diff-add"), "the diff");
out.added = [...screen.querySelectorAll(".diff .diff-add .diff-text")].map((c) => c.textContent);

button(screen.querySelector("#changes-unstaged [data-path='a.txt']"), "Stage").click();
await until(() => paths("staged").length === 1, "the staged file");
out.staged = paths("staged");

type(screen.querySelector("#commit-message"), "Second\n");
await until(() => !button(screen, "Commit").disabled, "the commit button");
button(screen, "Commit").click();
const summary = await until(() => screen.querySelector("[data-testid=committed] .commit-summary"), "the commit summary");
out.committed = /^[0-9a-f]{7,} Second\nPage Test \u00B7 /.test(summary.textContent);
out.left = paths("unstaged");

// Discard all asks first and names both losses; nothing changes until it is confirmed.
(await until(() => { const b = button(screen.querySelector("#changes-unstaged"), "Discard all"); return b && !b.disabled && b; }, "the list after the commit")).click();
const dialog = await until(() => document.querySelector(".dialog"), "the confirm");
const losses = [...dialog.querySelectorAll(".discard-losses li")].map((li) => li.textContent);
out.losses = losses.length;
out.lossesNamed = losses.some((t) => t.startsWith("Every change to b.txt")) && losses.some((t) => t.startsWith("c.txt will be deleted"));
button(dialog, "Discard").click();
await until(() => !document.querySelector(".dialog") && paths("unstaged").length === 0, "the discard");
const status = await tamberly.invoke("changes_status", { cwd: "~/project" });
out.afterDiscard = status.files;
out.restored = await tamberly.invoke("file_text", { path: status.root + "/b.txt" });
out.untrackedKind = await tamberly.invoke("path_kinds", { paths: [status.root + "/c.txt"] });
out.emptyLine = !!screen.querySelector("#changes-unstaged .empty-line");
return out;
