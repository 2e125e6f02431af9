// fixture: yes
// stdout: {"dayCosts":true,"unpriced":true,"monthBars":true,"allCards":"$46.11 29.3M 33","claudeCards":"$44.09 28.4M 26","codexCards":"$2.02 916K 7","weekRows":true,"codexSessions":true,"codexModels":true}
// The usage screen shows the report as a chart and tables: a row per active day with its cost,
// the unpriced model named, a shorter period showing fewer days, and one agent's sessions alone.
// The summary cards follow the agent filter: their figures are those `quillmore usage --provider
// all|claude|codex --json` gives for the fixture home (cost, total tokens, sessions).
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
return out;
