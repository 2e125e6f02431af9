// fixture: yes
// stdout: [true,true,true,true,true,true]
// The usage screen shows the report as a chart and tables: a row per active day with its cost,
// the unpriced model named, a shorter period showing fewer days, and one agent's sessions alone.
const radio = (group, text) => [...document.querySelectorAll(`[role=radiogroup][aria-label="${group}"] [role=radio]`)].find((b) => b.textContent === text);
await until(() => document.querySelector("[data-screen=usage]"), "the sidebar");
document.querySelector("[data-screen=usage]").click();
const rows = () => [...document.querySelectorAll("[data-testid=days] tbody tr")];
await until(() => rows().length, "the days table");
const out = [];
const month = rows().length;
out.push(month >= 10 && rows().every((r) => /^\$\d+\.\d\d$|^<\$0\.01$/.test(r.lastElementChild.textContent)));
out.push(document.querySelector("[data-testid=unpriced]").textContent.includes("mystery-model-9"));
out.push(document.querySelectorAll(".chart-col").length === 30);
radio("Period", "7 days").click();
await until(() => document.querySelectorAll(".chart-col").length === 7 && rows().length && rows().length < month, "the week");
out.push(rows().length <= 7);
radio("Agent", "Codex").click();
await until(() => radio("Agent", "Codex").getAttribute("aria-checked") === "true", "the Codex filter");
const agents = [...document.querySelectorAll("[data-testid=sessions] tbody tr td:nth-child(2)")].map((c) => c.textContent);
out.push(agents.length > 0 && agents.every((a) => a === "Codex"));
out.push([...document.querySelectorAll("[data-testid=models] tbody th")].every((c) => c.textContent.startsWith("gpt-")));
return out;
