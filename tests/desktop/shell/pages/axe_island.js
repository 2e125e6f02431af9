// window: island
// axe: yes
// stdout: {"light":[],"dark":[]}
// The island passes axe in the light and the dark palette: a main landmark and a level-one
// heading on its transparent page.
await until(() => document.body.dataset.view === "island" && document.querySelector(".island"), "the island view");
const out = {};
for (const theme of ["light", "dark"]) {
  darkTheme(theme === "dark");
  out[theme] = await axeViolations();
}
return out;
