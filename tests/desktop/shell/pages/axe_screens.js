// fixture: yes
// mulvo: yes
// axe: yes
// stdout: {"light":{"overview":[],"accounts":[],"usage":[],"insights":[],"workspaces":[],"devices":[],"secrets":[],"changes":[],"assistant":[],"settings":[]},"dark":{"overview":[],"accounts":[],"usage":[],"insights":[],"workspaces":[],"devices":[],"secrets":[],"changes":[],"assistant":[],"settings":[]}}
// Every screen of the main window passes axe in the light and the dark palette: audited the
// moment it shows (before its data arrives), once it has loaded, and for the report screens
// again on a span with nothing in it (their empty state).
await until(() => document.body.dataset.chrome === "ready", "the menu");
const screens = [...document.querySelectorAll(".nav-item[data-screen]")].map((b) => b.dataset.screen);
const loading = () => document.querySelector(".screen .skeleton, .screen .skeleton-row, .screen [role=progressbar]");
const out = {};
for (const theme of ["light", "dark"]) {
  darkTheme(theme === "dark");
  out[theme] = {};
  for (const id of screens) {
    document.querySelector(`.nav-item[data-screen=${id}]`).click();
    await until(() => document.body.dataset.screen === id && document.querySelector(".screen"), "the " + id + " screen");
    const first = await axeViolations();
    await until(() => !loading(), id + " loaded", 40);
    const loaded = await axeViolations();
    const empty = [];
    if (id === "usage" || id === "insights") {
      document.querySelector(".screen [role=radiogroup][aria-label=Period] [data-value=custom]").click();
      const dates = await until(() => document.querySelectorAll(".range-dates input").length === 2 && document.querySelectorAll(".range-dates input"), "the dates");
      for (const input of dates) {
        input.value = "2001-01-01";
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
      // The Show button takes the dates once the picker has drawn them (a task after the input).
      await new Promise((r) => setTimeout(r, 0));
      document.querySelector(".range-dates button").click();
      await until(() => !loading() && document.querySelector(".screen .empty"), id + " empty");
      empty.push(...await axeViolations());
      document.querySelector(".screen [role=radiogroup][aria-label=Period] [data-value=\"30\"]").click();
      await until(() => !loading() && !document.querySelector(".screen .empty"), id + " loaded again", 40);
    }
    out[theme][id] = [...new Set([...first, ...loaded, ...empty])];
  }
}
return out;
