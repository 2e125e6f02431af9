// fixture: yes
// stdout: {"weekdays":7,"hours":24,"blocks":true,"agents":["Claude Code","Codex"],"activeTime":"45 min","cellTitle":true}
// The insights screen draws the weekday-by-hour heatmap, the 5-hour blocks, the totals per agent,
// and the user's own active time saved in activity.json next to the agents' time.
const report = await tamberly.invoke("insights_report", { range: { kind: "days", days: 30 } });
const latest = report.patterns.days[report.patterns.days.length - 1];
const hour = Math.floor(latest.firstMs / 3600000);
await tamberly.invoke("activity_save", { json: JSON.stringify({ [hour]: [45, 12] }) });
await until(() => document.querySelector("[data-screen=insights]"), "the sidebar");
document.querySelector("[data-screen=insights]").click();
await until(() => document.querySelector(".heatmap"), "the heatmap");
const rows = [...document.querySelectorAll(".heatmap .heat-row:not(.heat-hours)")];
const row = [...document.querySelectorAll("[data-testid=pattern-days] tbody tr")][0];
return {
  weekdays: rows.length,
  hours: rows[0].querySelectorAll(".heat-cell").length,
  blocks: document.querySelectorAll("[data-testid=blocks] tbody tr").length > 0,
  agents: [...document.querySelectorAll("[data-testid=per-agent] tbody th")].map((c) => c.textContent),
  activeTime: row.children[2].textContent,
  cellTitle: document.querySelector(".heat-cell[title]").title.endsWith("requests"),
};
