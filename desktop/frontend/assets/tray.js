// The tray view: quota and machines, reloaded whenever the window gains focus.
import { el } from "./api.js";
import { loaders, section } from "./sections.js";

export function mount(root) {
  document.body.classList.add("tray-view");
  const quota = section("quota", "Quota");
  const machines = section("machines", "Machines");
  root.replaceChildren(el("div", { class: "tray" }, quota.node, machines.node));
  const reload = () => Promise.all([quota.load(loaders.quota), machines.load(loaders.machines)]);
  window.addEventListener("focus", reload);
  return reload();
}
