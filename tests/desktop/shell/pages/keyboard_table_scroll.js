// fixture: yes
// stdout: {"overflows":true,"reached":"Sessions","ring":true,"scrolled":true}
// A table wider than its screen, by the keyboard alone, pressed for real on the display: in a
// window at its smallest the usage screen's table of sessions runs past the screen's right edge, Tab
// reaches the table's box (which holds no control of its own), its focus ring showing, and the
// arrow keys there bring the columns cut off into view.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await tamberly.invoke("plugin:window|set_size", { value: { Logical: { width: 760, height: 480 } } });
await until(() => innerWidth <= 760, "the smallest window");
await press("ctrl+3", false);
const screen = await until(() => document.querySelector("[data-testid=usage]"), "the usage screen");
const box = (await until(() => screen.querySelector("[data-testid=sessions]"), "the sessions table")).parentElement;
const out = {};
out.overflows = await settled(() => box.scrollWidth > box.clientWidth, (v) => v);
for (let i = 0; i < 60 && document.activeElement !== box; i++) await press("Tab");
out.reached = document.activeElement === box ? box.getAttribute("aria-label") : describe(document.activeElement);
out.ring = ringShown(document.activeElement);
await press("Right Right Right Right Right");
out.scrolled = await settled(() => box.scrollLeft > 0, (v) => v);
return out;
