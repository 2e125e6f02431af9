// fixture: yes
// stdout: {"dayCosts":true,"unpriced":true,"monthBars":true,"allCards":"$46.11 29.3M 33","claudeCards":"$44.09 28.4M 26","codexCards":"$2.02 916K 7","weekRows":true,"codexSessions":true,"codexModels":true,"csv":{"header":"day,agent,total_tokens","rows":true,"folder":true},"json":{"totals":true,"second":true}}
// The usage screen shows the report as a chart and tables: a row per active day with its cost,
// the unpriced model named, a shorter period showing fewer days, and one agent's sessions alone.
// The summary cards follow the agent filter: their figures are those `quillmore usage --provider
// all|claude|codex --json` gives for the fixture home (cost, total tokens, sessions). Export writes
// the report as shown into Downloads: the one agent's days as CSV, the report as JSON, each
// export a new file.
const radio = (group, text) => [...document.querySelectorAll(`[role=radiogroup][aria-label="${group}"] [role=radio]`)].find((b) => b.textContent === text);
await until(() => document.querySelector("[data-screen=usage]"), "the sidebar");
document.querySelector("[data-screen=usage]").click();
const rows = () => [...document.querySelectorAll("[data-testid=days] tbody tr")];
await until(() => rows().length, "the days table");
const out = {};
const month = rows().length;
out.dayCosts = month >= 10 && rows().every((r) => /^\$\d+\.\d\d$|^<\$0\.01$/.test(r.lastElementChild.textContent));
out.unpriced = document.querySelector("[data-testid=unpriced]").textContent.includes("mystery-model-9");
out.monthBars = document.querySelectorAll(".chart-col").length === 30;
// Cost, tokens and sessions as the cards show them.
const cards = () => [...document.querySelectorAll("[data-testid=figures] > div")].slice(0, 3)
  .map((c) => c.querySelector("dd").textContent).join(" ");
out.allCards = cards();
const agent = async (name) => {
  radio("Agent", name).click();
  await until(() => radio("Agent", name).getAttribute("aria-checked") === "true", `the ${name} filter`);
  return cards();
};
out.claudeCards = await agent("Claude Code");
out.codexCards = await agent("Codex");
await agent("All agents");
radio("Period", "7 days").click();
await until(() => document.querySelectorAll(".chart-col").length === 7 && rows().length && rows().length < month, "the week");
out.weekRows = rows().length <= 7;
await agent("Codex");
const agents = [...document.querySelectorAll("[data-testid=sessions] tbody tr td:nth-child(2)")].map((c) => c.textContent);
out.codexSessions = agents.length > 0 && agents.every((a) => a === "Codex");
out.codexModels = [...document.querySelectorAll("[data-testid=models] tbody th")].every((c) => c.textContent.startsWith("gpt-"));
const downloads = await tamberly.invoke("plugin:path|resolve_directory", { directory: 7 });
const saved = async (label, n) => {
  const button = [...document.querySelectorAll(".screen-actions button")].find((b) => b.textContent.trim() === label);
  button.focus();
  const before = document.querySelectorAll(".toast").length;
  await tamberly.invoke("tray_set", { face: "idle", title: `key:Return#${n}`, tooltip: "Quillmore" });
  const toast = await until(() => document.querySelectorAll(".toast")[before]?.textContent, `the ${label} toast`);
  const path = toast.replace(/^Saved /, "");
  return { path, text: await tamberly.invoke("file_text", { path }) };
};
const csv = await saved("Export CSV", 1);
const lines = csv.text.trimEnd().split("\n");
const codexDays = rows().map((r) => r.firstElementChild.textContent);
out.csv = { header: lines[0], rows: lines.length - 1 === codexDays.length && lines.slice(1).every((l) => /^\d{4}-\d\d-\d\d,codex,\d+$/.test(l)),
            folder: csv.path.startsWith(downloads + "/") && csv.path.endsWith("-codex.csv") };
await agent("All agents");
const json = await saved("Export JSON", 2);
const again = await saved("Export JSON", 3);
out.json = { totals: JSON.parse(json.text).totals.requests > 0, second: again.path !== json.path && again.text === json.text };
return out;
