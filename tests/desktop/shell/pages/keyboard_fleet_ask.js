// fixture: yes
// stdout: {"reached":true,"waiting":"Ask all machines","answered":"Ask again"}
// Asking all machines for their quota by the keyboard alone, pressed for real on the display:
// Enter on "Ask all machines" keeps the focus on the button, waiting, while the machines answer,
// and once their table is drawn the focus is on Ask again under it, not on a control of the
// accounts further up the screen.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+2", false);
const ask = await until(() => [...document.querySelectorAll("[data-testid=accounts] button")].find((b) => b.textContent.trim() === "Ask all machines"), "the Ask all machines button");
for (let i = 0; i < 80 && document.activeElement !== ask; i++) await press("Tab");
const out = { reached: document.activeElement === ask };
// Where the focus goes before the answer: a control other than the button, if any takes it.
let moved = null;
const watch = (e) => { if (!document.querySelector(".fleet table")) moved ??= e.target; };
document.addEventListener("focusin", watch, true);
await press("Return");
await until(() => document.querySelector(".fleet table"), "the machines' table");
document.removeEventListener("focusin", watch, true);
out.waiting = moved ? describe(moved) : "Ask all machines";
const at = await settled(() => document.activeElement, (el) => el && el.textContent.trim() === "Ask again", 5);
out.answered = at && at !== document.body ? at.textContent.trim() : "nothing";
return out;
