// window: tray
// fixture: yes
// axe: yes
// stdout: {"light":[],"dark":[]}
// The tray view passes axe in the light and the dark palette: a main landmark holding its
// scrolling body (which the keyboard can reach) and a level-one heading.
await until(() => document.body.dataset.view === "tray", "the tray view");
await until(() => document.querySelector(".tray-account .meter"), "the meters");
const out = {};
for (const theme of ["light", "dark"]) {
  darkTheme(theme === "dark");
  out[theme] = await axeViolations();
}
return out;
