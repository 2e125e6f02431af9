// mulvo: yes
// stdout: {"listed":20,"longer":true,"chosen":"w15","inView":true,"opened":true}
// The quick switcher with more panes than its list shows, by the keyboard alone, pressed for real
// on the display: Down moves the choice past the list's bottom edge and the list follows it, so
// the pane that Enter opens is the one in view, marked as chosen.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
for (let i = 0; i < 20; i++)
  await tamberly.invoke("mulvo_call", { machine: null, method: "workspace.create", params: { label: "w" + String(i).padStart(2, "0") } });
await press("ctrl+5", false);
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
await until(() => screen.querySelectorAll(".ws-machine[data-machine=local] .ws-workspace").length === 20, "the workspaces");
screen.querySelector("[data-testid=new-workspace]").focus();
await press("ctrl+shift+K", false);
const input = await until(() => document.querySelector(".dialog .switcher-input"), "the quick switcher");
await until(() => document.activeElement === input, "the focus in its field");
const list = document.querySelector(".switcher-list");
const out = { listed: list.querySelectorAll("[role=option]").length, longer: list.scrollHeight > list.clientHeight };
await press(Array(15).fill("Down").join(" "));
const chosen = await until(() => list.querySelector("[role=option][aria-selected=true]"), "the chosen pane");
out.chosen = chosen.querySelector(".row-sub").textContent.split(" · ")[0];
const inView = () => {
  const a = chosen.getBoundingClientRect();
  const b = list.getBoundingClientRect();
  return a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
};
out.inView = await settled(inView, (v) => v);
await press("Return");
await until(() => !document.querySelector(".dialog"), "the switcher to close");
out.opened = await settled(() => screen.querySelector(".ws-pane-title")?.textContent.startsWith(out.chosen + " · "), (v) => v);
return out;
