// fixture: yes
// stdout: {"usage":{"kind":"custom"},"insights":{"kind":"custom"}}
// The report's own dates by the keyboard alone, pressed for real on the display: on Usage and on
// Insights the period's arrow keys reach "Dates", and Enter in the From field shows the report for
// the dates typed, as the Show button does.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const out = {};
for (const [screen, key, pref] of [["usage", "3", "usageRange"], ["insights", "4", "insightsRange"]]) {
  await press("ctrl+" + key, false);
  await until(() => document.body.dataset.screen === screen && document.querySelector(".screen .range-picker"), "the " + screen + " screen");
  await tabTo((el) => el.closest(".range-picker [role=radiogroup]"), "the period");
  // From 30 days, two steps back round to Dates, the last choice.
  await press("Left Left");
  await until(() => document.querySelector(".range-dates input"), "the date fields");
  await tabTo((el) => el.closest(".range-dates") && el.tagName === "INPUT", "the From field");
  await press("Return");
  const kept = () => JSON.parse(localStorage.getItem("quillmore." + pref) ?? "null");
  const r = await settled(kept, (v) => v?.kind === "custom", 5);
  out[screen] = { kind: r?.kind ?? null };
}
return out;
