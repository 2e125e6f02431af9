// fixture: yes
// stdout: [["overview",true,[]],["accounts",true,[]],["workspaces",true,[]],["devices",true,[]],["secrets",true,[]],["changes",true,[]],["settings",true,[]],true]
// Every screen without charts with the keyboard alone, pressed for real on the display: the
// shortcuts reach each screen, Tab walks round it with the focus ring showing on every stop (and
// no stop hidden), and Shift+Tab steps back to the stop before.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = await tabRounds([["overview", "1"], ["accounts", "2"], ["workspaces", "5"], ["devices", "6"],
  ["secrets", "7"], ["changes", "8"], ["settings", "comma"]]);
const stops = [];
document.addEventListener("focusin", (e) => stops.push(e.target), true);
await press("Tab Tab");
const [before, last] = stops.slice(-2);
await press("shift+Tab");
out.push(document.activeElement === before && before !== last);
return out;
