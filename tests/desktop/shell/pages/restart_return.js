// fixture: yes
// twice: yes
// stdout: {"screen":"usage","usage":{"Period":"90 days","Agent":"Codex","machines":true},"insights":{"Period":"All","Machines":"All, last known"}}
// A restart comes back on the screen the user left, with the span, agent and machines chosen on
// the usage and insights screens ("All, ask now" coming back as the last known figures). The
// first run makes the choices; the second, a new start in the same home, reads them.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const group = (label) => document.querySelector(`.screen [role=radiogroup][aria-label="${label}"]`);
const pick = async (label, value) => {
  const b = await until(() => group(label)?.querySelector(`[data-value="${value}"]`), label + " " + value);
  b.click();
  await until(() => b.getAttribute("aria-checked") === "true", label + " chosen");
};
const checked = (label) => group(label)?.querySelector("[aria-checked=true]")?.textContent ?? null;
const show = async (screen, key) => {
  await press("ctrl+" + key, false);
  await until(() => document.body.dataset.screen === screen && document.querySelector(`[data-testid=${screen}]`), "the " + screen + " screen");
};
if (!localStorage.getItem("restart-case")) {
  localStorage.setItem("restart-case", "chosen");
  await show("insights", "4");
  await pick("Period", "all");
  await pick("Machines", "fresh");
  await show("usage", "3");
  await pick("Period", "90");
  await pick("Agent", "codex");
  document.querySelector(".screen [role=switch], .screen input[type=checkbox]").click();
  await new Promise((r) => setTimeout(r, 300));
  return "chosen";
}
const screen = await until(() => document.querySelector(".screen") && document.body.dataset.screen, "the first screen");
const usage = { Period: await until(() => checked("Period"), "the period"), Agent: await until(() => checked("Agent"), "the agent"),
  machines: !!document.querySelector(".screen [role=switch][aria-checked=true], .screen input[type=checkbox]:checked") };
await show("insights", "4");
const insights = { Period: await until(() => checked("Period"), "the period"), Machines: checked("Machines") };
return { screen, usage, insights };
