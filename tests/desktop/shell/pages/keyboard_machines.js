// mulvo: yes
// machine: ssh://walker@127.0.0.1:9 Build box
// stdout: {"Forget Build box":"Forget Build box","Forget Build box, confirmed":"Forget Build box","Remove Build box":"Remove Build box","Rename Build box":"Rename Build box","Add machine…":"Add machine…","closed":"Machines…"}
// The machines dialog by the keyboard alone: each of its buttons opens a dialog of its own over
// the list, and Escape there brings the list back with the focus on the button the user came
// from, not on the list's first control; so does a confirmation answered with Enter. Closed at
// last, the list gives the focus back to the screen's Machines button.
const focusedDialog = (title) => {
  const d = document.querySelector("[role=dialog]");
  return d && d.contains(document.activeElement) && d.querySelector("h2").textContent.startsWith(title) && d;
};
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
await until(() => document.querySelector("[data-testid=machines-button]"), "the machines button").then((b) => b.focus());
await press("Return");
await until(() => focusedDialog("Machines") && document.querySelector('[data-machine="127-0-0-1"]'), "the machines dialog");
const out = {};
const cases = [
  ["Forget Build box", "Forget", "Escape"],
  ["Forget Build box", "Forget", "Tab Return"],
  ["Remove Build box", "Remove", "Escape"],
  ["Rename Build box", "Rename", "Escape"],
  ["Add machine…", "Add", "Escape"],
];
for (const [label, opens, answer] of cases) {
  for (let i = 0; i < 20 && name(document.activeElement) !== label; i++) await press("Tab");
  if (name(document.activeElement) !== label) throw new Error("Tab never reached " + label);
  await press("Return");
  await until(() => focusedDialog(opens), "the dialog of " + label);
  await press(answer);
  await until(() => focusedDialog("Machines"), "the list again after " + label);
  out[label + (answer === "Escape" ? "" : ", confirmed")] = name(document.activeElement);
}
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the machines dialog to close");
out.closed = name(document.activeElement);
return out;
