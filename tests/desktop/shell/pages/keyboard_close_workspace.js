// mulvo: yes
// stdout: {"middle":"Close Gamma","last":"Close Alpha"}
// Closing workspaces one after another by the keyboard alone, pressed for real on the display:
// once a close is confirmed with Enter, the focus is on the same button, Close, of the workspace
// that now stands where the closed one stood (the one before it at the end of the list), not on
// that workspace's first button (its Rename), where the next Enter would rename it instead.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
const names = ["Alpha", "Beta", "Gamma"];
for (const [i, label] of names.entries()) {
  await until(() => !document.querySelector("[role=dialog]"), "no dialog open");
  await newWorkspace(label);
  await until(() => document.querySelectorAll(".ws-workspace").length === i + 1, "the workspace " + label);
}
// The last terminal takes the focus once it is up; the case goes on from there.
await until(() => document.activeElement?.closest(".terminal-host"), "the focus in the terminal");
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
const out = {};
for (const [step, closed] of [["middle", "Beta"], ["last", "Gamma"]]) {
  const count = document.querySelectorAll(".ws-workspace").length;
  const button = [...document.querySelectorAll(".ws-workspace-head button")].find((b) => name(b) === "Close " + closed);
  for (let i = 0; i < 40 && document.activeElement !== button; i++)
    await press(document.activeElement?.closest(".terminal-host") ? "ctrl+shift+Tab" : "shift+Tab");
  if (document.activeElement !== button) throw new Error("Shift+Tab never reached Close " + closed);
  await press("Return");
  await until(() => document.querySelector("[role=dialog]"), "the confirmation");
  await press("Tab Return");
  await until(() => !document.querySelector("[role=dialog]") && document.querySelectorAll(".ws-workspace").length === count - 1, closed + " closed", 30);
  const at = await settled(() => document.activeElement, (el) => el && el !== document.body && el.closest(".ws-workspace-head") && name(el).startsWith("Close"), 5);
  out[step] = at && at !== document.body ? name(at) : "nothing";
}
return out;
