// fixture: yes
// stdout: {"By hour of day":{"chart":"Prompts by hour of day","second":"1:00: N prompts"},"By weekday":{"chart":"Prompts by weekday","second":"Tue: N prompts"}}
// The insights screen's work pattern charts read by the keyboard alone, pressed for real on the
// display: each chart is named for what it counts, and the bar the arrow keys land on says which
// hour or weekday it stands for and how many prompts fell in it (figures shown as N).
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+4", false);
const screen = await until(() => document.body.dataset.screen === "insights" && document.querySelector("[data-testid=insights] .split .chart-bars") && document.querySelector("[data-testid=insights]"), "the insights charts");
const out = {};
for (const bars of screen.querySelectorAll(".split .chart-bars")) {
  const title = bars.closest(".split > div").querySelector(".sub-title").textContent;
  for (let i = 0; i < 80 && !bars.contains(document.activeElement); i++) await press("Tab");
  if (!bars.contains(document.activeElement)) throw new Error("Tab never reached the chart " + title);
  await press("Home Right");
  out[title] = {
    chart: bars.closest("figure").getAttribute("aria-label"),
    second: (document.activeElement.getAttribute("aria-label") ?? "").replace(/\d[\d,]*( prompt)/, "N$1"),
  };
}
return out;
