// stdout: {"Tell me when an agent needs me":{"heard":"A desktop notice when an agent waits for an answer and Quillmore is not in front.","toggled":true},"Record my active time":{"heard":"Counts the minutes you use this computer, per hour, to compare with your agents' time in Insights. Stays on this computer.","toggled":true}}
// The settings screen's switches by the keyboard alone, pressed for real on the display: Tab
// reaches each, which a screen reader names by its label and describes by the line under it
// (what the setting does, where the data stays), and Space turns it over.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
(await until(() => document.querySelector(".nav-item[data-screen=settings]"), "the sidebar")).focus();
await press("Return");
const screen = await until(() => document.querySelector("[data-testid=settings]"), "the settings screen");
const text = (ids) => (ids ?? "").split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
const out = {};
for (const sw of screen.querySelectorAll("[role=switch]")) {
  for (let i = 0; i < 40 && document.activeElement !== sw; i++) await press("Tab");
  if (document.activeElement !== sw) throw new Error("Tab never reached a switch");
  const before = sw.getAttribute("aria-checked");
  await press("space");
  const after = await settled(() => sw.getAttribute("aria-checked"), (v) => v !== before, 5);
  out[text(sw.getAttribute("aria-labelledby"))] = { heard: text(sw.getAttribute("aria-describedby")), toggled: after !== before };
}
return out;
