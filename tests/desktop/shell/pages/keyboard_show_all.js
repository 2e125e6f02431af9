// fixture: yes
// stdout: {"shown":"Show all 33 sessions","rows":33,"row":26,"ring":true,"seen":true}
// The usage screen's long list of sessions by the keyboard alone, pressed for real on the display:
// Enter on "Show all" lists every session and the focus moves on to the first row it brought,
// its ring showing and the row scrolled into view, rather than back up the screen to the chart's
// controls.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+3", false);
const screen = await until(() => document.querySelector("[data-testid=usage] [data-testid=sessions]") && document.querySelector("[data-testid=usage]"), "the usage screen");
const rows = () => [...screen.querySelectorAll("[data-testid=sessions] tbody tr")];
const all = await until(() => [...screen.querySelectorAll("button")].find((b) => b.textContent.startsWith("Show all")), "the Show all button");
const out = { shown: all.textContent };
for (let i = 0; i < 80 && document.activeElement !== all; i++) await press("Tab");
if (document.activeElement !== all) throw new Error("Tab never reached " + all.textContent);
await press("Return");
await until(() => !all.isConnected, "every session");
out.rows = rows().length;
const at = await settled(() => document.activeElement, (el) => el && el !== document.body && el.closest("tr"));
out.row = rows().indexOf(at.closest("tr")) + 1 || describe(at);
out.ring = ringShown(at);
const r = at.getBoundingClientRect();
out.seen = r.top >= 0 && r.bottom <= innerHeight;
return out;
