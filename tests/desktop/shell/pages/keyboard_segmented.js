// fixture: yes
// stdout: {"down":"tokens","downFocused":true,"up":"cost","upFocused":true}
// A row of choices answers the keys of the radio buttons it stands for, pressed for real on the
// display: on the usage screen's chart choice, Down checks the next choice and Up the one before,
// the focus going with the check, as Right and Left do.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+3", false);
const usage = await until(() => document.querySelector("[data-testid=usage]"), "the usage screen");
const group = await until(() => usage.querySelector("[role=radiogroup][aria-label='Chart shows']"), "the chart choice");
const checked = () => group.querySelector("[aria-checked=true]");
await until(() => checked()?.dataset.value === "cost", "cost chosen");
checked().focus();
const out = {};
await press("Down");
out.down = await settled(() => checked()?.dataset.value, (v) => v === "tokens");
out.downFocused = document.activeElement === checked();
await press("Up");
out.up = await settled(() => checked()?.dataset.value, (v) => v === "cost");
out.upFocused = document.activeElement === checked();
return out;
