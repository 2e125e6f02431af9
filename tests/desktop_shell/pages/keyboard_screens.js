// fixture: yes
// repo: yes
// stdout: [["overview",true,[]],["accounts",true,[]],["usage",true,[]],["insights",true,[]],["workspaces",true,[]],["devices",true,[]],["secrets",true,[]],["changes",true,[]],["settings",true,[]],true]
// Every screen with the keyboard alone, pressed for real on the display: the shortcuts reach each
// screen, Tab walks round it with the focus ring showing on every stop (and no stop hidden), and
// Shift+Tab steps back.
let stops = [];
document.addEventListener("focusin", (e) => {
  const r = e.target.getBoundingClientRect();
  stops.push({ el: e.target, ring: ringShown(e.target), seen: r.width > 0 && r.height > 0 });
}, true);
const cameRound = () => new Set(stops.map((s) => s.el)).size < stops.length;

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = [];
const keyed = [["overview", "1"], ["accounts", "2"], ["usage", "3"], ["insights", "4"], ["workspaces", "5"],
  ["devices", "6"], ["secrets", "7"], ["changes", "8"], ["settings", "comma"]];
for (const [screen, key] of keyed) {
  await press("ctrl+" + key, false);
  await until(() => document.body.dataset.screen === screen && document.querySelector(".screen"), "the " + screen + " screen");
  // Round the whole screen: until some stop comes back.
  stops = [];
  for (let i = 0; i < 10 && !cameRound(); i++) await press(Array(20).fill("Tab").join(" "));
  if (!cameRound()) throw new Error("Tab never came round on " + screen);
  const bad = stops.filter((s) => !s.ring || !s.seen).map((s) => describe(s.el) + (s.seen ? "" : " (hidden)"));
  out.push([screen, stops.some((s) => s.el.closest(".screen")), [...new Set(bad)]]);
}
// Shift+Tab goes back to the stop before.
stops = [];
await press("Tab Tab");
const [before, last] = stops.slice(-2).map((s) => s.el);
await press("shift+Tab");
out.push(document.activeElement === before && before !== last);
return out;
