// fixture: yes
// stdout: {"usage":{"inside":true,"bad":[],"charts":{"Cost per day":{"stops":1,"right":true,"end":true,"left":true,"out":true}}},"insights":{"inside":true,"bad":[],"charts":{"Requests by weekday and hour":{"stops":1,"right":true,"end":true,"left":true,"down":true,"out":true},"Prompts by hour of day":{"stops":1,"right":true,"end":true,"left":true,"out":true},"Prompts by weekday":{"stops":1,"right":true,"end":true,"left":true,"out":true}}}}
// The screens with charts with the keyboard alone, pressed for real on the display: the shortcuts
// reach them, Tab walks round each with the focus ring showing on every stop and no stop hidden,
// and each chart is one stop whose bars and cells the arrow keys walk, the focused one announcing
// its figure; Tab leaves a chart in one press.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
let stops = [];
document.addEventListener("focusin", (e) => {
  const r = e.target.getBoundingClientRect();
  stops.push({ el: e.target, ring: ringShown(e.target), seen: r.width > 0 && r.height > 0 });
}, true);
const chartOf = (el) => el?.closest?.(".chart-bars, .heatmap");
const items = (chart) => [...chart.querySelectorAll("[data-roving]")];
// The focused item: it is the chart's one stop and carries the figure it announces.
const at = (chart) => {
  const el = document.activeElement;
  return chartOf(el) === chart && el.tabIndex === 0 && el.getAttribute("aria-label") ? items(chart).indexOf(el) : -1;
};
const out = {};
for (const [screen, key] of [["usage", "3"], ["insights", "4"]]) {
  await press("ctrl+" + key, false);
  await until(() => document.body.dataset.screen === screen && document.querySelector(".screen .chart-bars"), "the " + screen + " charts");
  stops = [];
  const cameRound = () => new Set(stops.map((s) => s.el)).size < stops.length;
  for (let i = 0; i < 10 && !cameRound(); i++) await press(Array(20).fill("Tab").join(" "));
  if (!cameRound()) throw new Error("Tab never came round on " + screen);
  const bad = stops.filter((s) => !s.ring || !s.seen).map((s) => describe(s.el) + (s.seen ? "" : " (hidden)"));
  const charts = {};
  for (const chart of document.querySelectorAll(".screen .chart-bars, .screen .heatmap")) {
    const name = (chart.closest("figure") ?? chart).getAttribute("aria-label");
    const row = { stops: new Set(stops.filter((s) => chartOf(s.el) === chart).map((s) => s.el)).size };
    // Tab onto the chart, then walk it.
    for (let i = 0; i < 60 && chartOf(document.activeElement) !== chart; i++) await press("Tab");
    const first = at(chart);
    const n = items(chart).length;
    await press("Right");
    row.right = at(chart) === first + 1;
    await press("End");
    const end = at(chart);
    row.end = chart.classList.contains("heatmap") ? end % 24 === 23 : end === n - 1;
    await press("Left");
    row.left = at(chart) === end - 1;
    if (chart.classList.contains("heatmap")) {
      const from = at(chart);
      await press("Down");
      row.down = at(chart) === from + 24;
    }
    await press("Tab");
    row.out = chartOf(document.activeElement) !== chart;
    charts[name] = row;
  }
  out[screen] = { inside: stops.some((s) => s.el.closest(".screen")), bad: [...new Set(bad)], charts };
}
return out;
