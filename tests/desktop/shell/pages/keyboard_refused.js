// mulvo: yes
// machine: ssh://walker@127.0.0.1:9 Build box
// stdout: {"chosen":"Build box","refused":true,"announced":true,"focus":"Create"}
// A command refused in a dialog, by the keyboard alone, pressed for real on the display: a new
// workspace on a machine that does not answer, its machine chosen with the arrow keys and Create
// pressed with Enter, is refused with the connection's own words under the name field; they are
// announced as they appear (an alert), since the focus stays on Create, away from the field
// they describe.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
const open = await until(() => document.querySelector("[data-testid=new-workspace]"), "the New workspace button");
await until(() => document.querySelectorAll(".ws-machine").length === 2, "both machines");
open.focus();
await press("Return");
const select = await until(() => document.querySelector(".dialog select"), "the dialog's machine choice");
const out = {};
await press("Tab Down");
out.chosen = select.selectedOptions[0]?.textContent;
const create = document.querySelector("[data-testid=create-workspace]");
for (let i = 0; i < 5 && document.activeElement !== create; i++) await press("Tab");
await press("Return");
const note = await until(() => !create.disabled && document.querySelector(".dialog .field-error .field-note"), "the refusal", 60);
out.refused = note.textContent.includes("127.0.0.1");
out.announced = !!note.closest("[role=alert], [aria-live=assertive], [aria-live=polite]");
out.focus = (await settled(() => document.activeElement, (el) => el === create, 5)).textContent.trim();
return out;
