// mulvo: yes
// machine: nobody@127.0.0.1 Lab
// repo: yes
// stdout: {"devices":["Lab server"],"workspaces":["Lab 2"],"changes":{"staged":["a.txt"],"unstaged":["b.txt","c.txt"]},"diff":{"focused":true,"line":"3"}}
// F5 reads again what the screen shows, on the screens whose data can change behind them as on
// the others: a machine renamed elsewhere has its new name over its column in the devices grid
// and in the workspace screen's machine list, and a file staged elsewhere moves to the staged
// list of the project shown on the changes screen, while the diff of a file that did not change
// keeps the focus and its current line.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+6", false);
await until(() => document.querySelector("[data-testid=devices-grid]"), "the devices grid");
const columns = () => [...document.querySelectorAll("[data-testid=devices-grid] thead th[data-machine]")].map((th) => th.firstChild.textContent);
await until(() => columns().includes("Lab"), "the machine's column");
const lab = (await tamberly.invoke("machines_list", {})).find((m) => m.label === "Lab");
await tamberly.invoke("machine_rename", { id: lab.id, label: "Lab server" });
await press("F5");
out.devices = (await settled(columns, (c) => c.includes("Lab server"), 5)).slice(1);

await press("ctrl+5", false);
const machineList = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
const names = () => [...machineList.querySelectorAll(".ws-machine-name")].map((n) => n.firstChild?.textContent);
await until(() => names().includes("Lab server"), "the machine in the list");
await tamberly.invoke("machine_rename", { id: lab.id, label: "Lab 2" });
await press("F5");
out.workspaces = (await settled(names, (c) => c.includes("Lab 2"), 5)).slice(1);

await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
const field = screen.querySelector(".changes-project input");
field.focus();
await press("asciitilde slash p r o j e c t Return");
const side = (name) => [...screen.querySelectorAll(`#changes-${name} [data-path]`)].map((r) => r.dataset.path);
await until(() => side("unstaged").length === 3, "the changed files");
screen.querySelector("#changes-unstaged [data-path='b.txt'] .change-path").click();
const diff = await until(() => screen.querySelector(".diff"), "b.txt's diff");
diff.focus();
await press("Down Down");
await tamberly.invoke("changes_stage", { cwd: "~/project", paths: ["a.txt"], stage: true });
await press("F5");
await settled(() => side("staged"), (s) => s.length === 1, 5);
out.changes = { staged: side("staged"), unstaged: side("unstaged") };
// Drawn anew, the diff would lose the focus soon after the list has been read.
const still = await settled(() => document.activeElement, (el) => el !== diff, 2);
out.diff = { focused: still === diff, line: screen.querySelector(".diff-current")?.getAttribute("aria-rowindex") ?? null };
return out;
