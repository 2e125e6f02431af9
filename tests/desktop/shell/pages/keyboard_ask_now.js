// fixture: yes
// mulvo: yes
// machine: ssh://walker@127.0.0.1:9 Box
// stdout: {"note":true,"after":"All, ask now","checked":"All, ask now"}
// The insights screen's note of machines that have not reported, by the keyboard alone, pressed
// for real on the display: Enter on its "Ask them now" chooses to ask all machines now, and the
// note going with its button, the focus goes to that choice, now checked, in the Machines group,
// rather than to the period's choices at the top of the screen.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+4", false);
const screen = await until(() => document.querySelector("[data-testid=insights]"), "the insights screen");
const group = await until(() => screen.querySelector("[role=radiogroup][aria-label=Machines]"), "the Machines choice");
group.querySelector("[aria-checked=true]").focus();
// "All, last known": a machine that has never reported is pending.
await press("Right");
const ask = await until(() => [...screen.querySelectorAll(".note button")].find((b) => b.textContent.trim() === "Ask them now"), "the note's button", 60);
const out = { note: true };
for (let i = 0; i < 20 && document.activeElement !== ask; i++) await press("Tab");
if (document.activeElement !== ask) throw new Error("Tab never reached Ask them now");
await press("Return");
await until(() => !ask.isConnected, "the note to go");
const at = await settled(() => document.activeElement, (el) => el && group.contains(el), 5);
out.after = at && at !== document.body ? (group.contains(at) ? at.textContent.trim() : describe(at)) : "nothing";
out.checked = group.querySelector("[aria-checked=true]")?.textContent.trim();
return out;
