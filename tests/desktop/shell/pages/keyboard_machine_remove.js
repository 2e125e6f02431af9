// mulvo: yes
// machine: ssh://walker@127.0.0.2:9 Alpha; ssh://walker@127.0.0.3:9 Beta; ssh://walker@127.0.0.4:9 Gamma
// stdout: {"middle":"Remove Gamma","last":"Remove Alpha","only":"Add machine…"}
// Machines removed from the machines dialog by the keyboard alone, pressed for real on the
// display: once the removal is confirmed with Enter, the list comes back with the focus on the same
// button of the row that now stands where the removed one stood (the one before it at the end of
// the list), and on Add machine… when no machine is left, not on the list's first control.
const focusedDialog = (title) => {
  const d = document.querySelector("[role=dialog]");
  return d && d.contains(document.activeElement) && d.querySelector("h2").textContent.startsWith(title) && d;
};
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
const rows = () => document.querySelectorAll("[data-testid=machines] [data-machine]:not([data-machine=local])").length;
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
await until(() => document.querySelector("[data-testid=machines-button]"), "the machines button").then((b) => b.focus());
await press("Return");
await until(() => focusedDialog("Machines") && rows() === 3, "the machines dialog with three machines");
const out = {};
for (const [step, label] of [["middle", "Remove Beta"], ["last", "Remove Gamma"], ["only", "Remove Alpha"]]) {
  const before = rows();
  for (let i = 0; i < 20 && name(document.activeElement) !== label; i++) await press("Tab");
  if (name(document.activeElement) !== label) throw new Error("Tab never reached " + label);
  await press("Return");
  await until(() => focusedDialog("Remove"), "the confirmation of " + label);
  await press("Tab Return");
  await until(() => focusedDialog("Machines") && rows() === before - 1, "the list without the machine of " + label);
  out[step] = name(document.activeElement);
}
return out;
