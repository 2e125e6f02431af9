// repo: yes
// setup: printf '#!/bin/sh\nuntil grep -q "label release" "$HOME/host.log"; do sleep 0.05; done\n' > project/.git/hooks/pre-commit && chmod +x project/.git/hooks/pre-commit
// stdout: {"summary":"Held by its hook","field":"Held by its hook, and a second thought"}
// A commit takes the message as it was when Commit was pressed; words typed into the message
// while its hook holds it (until the tray label "release") stay in the field once it is done,
// for the next commit, instead of being wiped with the message that went.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
const type = (el, text) => { el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); };
const paths = (side) => [...document.querySelectorAll(`#changes-${side} [data-path]`)].map((r) => r.dataset.path);

(await until(() => document.querySelector("[data-screen=changes]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
type(screen.querySelector(".changes-project input"), "~/project");
(await until(() => { const b = button(screen, "Show changes"); return b && !b.disabled && b; }, "the button")).click();
await until(() => paths("unstaged").length === 3, "the changed files");
button(screen.querySelector("#changes-unstaged [data-path='a.txt']"), "Stage").click();
await until(() => paths("staged").length === 1, "the staged file");
const field = screen.querySelector("#commit-message");
type(field, "Held by its hook");
await until(() => !button(screen, "Commit").disabled, "the commit button");
button(screen, "Commit").click();
await until(() => screen.querySelector("#changes-commit [aria-busy=true]"), "the commit under way");
type(field, "Held by its hook, and a second thought");
await tamberly.invoke("tray_set", { face: "idle", title: "release", tooltip: "Quillmore" });
const summary = await until(() => screen.querySelector("[data-testid=committed] .commit-summary"), "the commit summary");
await until(() => !screen.querySelector("#changes-commit [aria-busy=true]"), "the commit's end");
return { summary: summary.textContent.split("\n")[0].replace(/^[0-9a-f]+ /, ""), field: field.value };
