// fixture: yes
// stdout: {"screens":{"overview":{"inside":true,"bad":[]},"accounts":{"inside":true,"bad":[]},"workspaces":{"inside":true,"bad":[]},"devices":{"inside":true,"bad":[]},"secrets":{"inside":true,"bad":[]},"changes":{"inside":true,"bad":[]},"settings":{"inside":true,"bad":[]}},"shiftTabBack":true}
// Every screen without charts with the keyboard alone, pressed for real on the display: the
// shortcuts reach each screen, Tab walks round it with the focus ring showing on every stop (and
// no stop hidden), and Shift+Tab steps back to the stop before.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const screens = await tabRounds([["overview", "1"], ["accounts", "2"], ["workspaces", "5"], ["devices", "6"],
  ["secrets", "7"], ["changes", "8"], ["settings", "comma"]]);
const stops = [];
document.addEventListener("focusin", (e) => stops.push(e.target), true);
await press("Tab Tab");
const [before, last] = stops.slice(-2);
await press("shift+Tab");
return { screens, shiftTabBack: document.activeElement === before && before !== last };
