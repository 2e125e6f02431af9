// mulvo: yes
// machine: ssh://walker@127.0.0.1:9 Build box 1; ssh://walker@127.0.0.2:9 Build box 2; ssh://walker@127.0.0.3:9 Build box 3; ssh://walker@127.0.0.4:9 Build box 4; ssh://walker@127.0.0.5:9 Build box 5; ssh://walker@127.0.0.6:9 Build box 6; ssh://walker@127.0.0.7:9 Build box 7; ssh://walker@127.0.0.8:9 Build box 8
// stdout: {"overflows":true,"reached":"Devices and machines","ring":true,"scrolled":true}
// The devices grid with more machines than its screen is wide, by the keyboard alone, pressed for
// real on the display: in a window at its smallest the grid's columns run past the screen's right
// edge, Tab reaches the grid's box (whose cells hold no control while no device is paired), its
// focus ring showing, and the arrow keys there bring the machines cut off into view.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await tamberly.invoke("plugin:window|set_size", { value: { Logical: { width: 760, height: 480 } } });
await until(() => innerWidth <= 760, "the smallest window");
await press("ctrl+6", false);
const screen = await until(() => document.querySelector(".screen-devices, [data-testid=devices]"), "the devices screen");
const grid = await until(() => screen.querySelector("[data-testid=devices-grid]")?.querySelectorAll("th[data-machine]").length >= 9 &&
  screen.querySelector("[data-testid=devices-grid]"), "the grid with every machine");
const box = grid.parentElement;
const out = {};
out.overflows = await settled(() => box.scrollWidth > box.clientWidth, (v) => v);
for (let i = 0; i < 60 && document.activeElement !== box; i++) await press("Tab");
out.reached = document.activeElement === box ? box.getAttribute("aria-label") : describe(document.activeElement);
out.ring = ringShown(document.activeElement);
await press("Right Right Right Right Right");
out.scrolled = await settled(() => box.scrollLeft > 0, (v) => v);
return out;
