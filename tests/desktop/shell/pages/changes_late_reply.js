// repo: yes
// setup: printf '#!/bin/sh\nuntil grep -q "label release" "$HOME/host.log"; do sleep 0.05; done\n' > project/.git/hooks/pre-commit && chmod +x project/.git/hooks/pre-commit && git init -q -b main other && echo kept > other/b.txt && git -C other add b.txt && git -C other -c user.name=P -c user.email=p@test.invalid commit -qm First && echo "the other edit" > other/b.txt
// stdout: {"root":"other","unstaged":["b.txt"],"committedShown":false,"projectCommitted":true}
// An action's late end belongs to the project it was taken on: a commit in ~/project whose hook
// holds it (until the tray label "release") while the user opens ~/other ends with the list of
// ~/other still shown, not the list of ~/project under the other folder's name, where a
// discard would have thrown away ~/other's b.txt for the b.txt of ~/project the user saw.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
const type = (el, text) => { el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); };
const paths = (side) => [...document.querySelectorAll(`#changes-${side} [data-path]`)].map((r) => r.dataset.path);
const rootShown = () => screen.querySelector("[data-testid=branch] .mono")?.textContent.split("/").pop();

(await until(() => document.querySelector("[data-screen=changes]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
const folder = screen.querySelector(".changes-project input");
const show = async (cwd) => { type(folder, cwd); await until(() => !button(screen, "Show changes").disabled, "the button"); button(screen, "Show changes").click(); };

await show("~/project");
await until(() => paths("unstaged").length === 3, "the changed files");
button(screen.querySelector("#changes-unstaged [data-path='a.txt']"), "Stage").click();
await until(() => paths("staged").length === 1, "the staged file");
type(screen.querySelector("#commit-message"), "Held by its hook\n");
await until(() => !button(screen, "Commit").disabled, "the commit button");
button(screen, "Commit").click();
await until(() => screen.querySelector("#changes-commit [aria-busy=true]"), "the commit under way");

await show("~/other");
await until(() => rootShown() === "other" && paths("unstaged").join() === "b.txt", "the other project");
await tamberly.invoke("tray_set", { face: "idle", title: "release", tooltip: "Quillmore" });
// The commit's end: the actions are offered again.
await until(() => { const b = button(screen.querySelector("#changes-unstaged [data-path='b.txt']"), "Stage"); return b && !b.disabled; }, "the commit's end");
const project = await tamberly.invoke("changes_status", { cwd: "~/project" });
return {
  root: rootShown(),
  unstaged: paths("unstaged"),
  committedShown: !!screen.querySelector("[data-testid=committed]"),
  projectCommitted: !project.files.some((f) => f.staged !== null),
};
