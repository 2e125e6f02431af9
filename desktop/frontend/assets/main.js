// The main view: Accounts, Quota, Usage and Machines, the menu groups and the menu-bar icon.
import { el, invoke, listen, errorText } from "./api.js";
import { loaders, section } from "./sections.js";

const SECTIONS = [
  ["accounts", "Accounts"],
  ["quota", "Quota"],
  ["usage", "Usage"],
  ["machines", "Machines"],
];

export function mount(root) {
  document.body.classList.add("main-view");
  const status = el("p", { id: "status", class: "status", role: "status" });
  const notices = el("ul", { id: "notices", class: "list" });
  const nav = el("nav", { class: "nav" });
  const grid = el("div", { class: "grid" });
  const parts = {};
  for (const [id, title] of SECTIONS) {
    parts[id] = section(id, title);
    grid.append(parts[id].node);
    nav.append(el("a", { href: "#" + id }, title));
  }
  root.replaceChildren(
    el("header", { class: "top" }, el("h1", {}, "Quillmore"), nav),
    status,
    grid,
    el("section", { id: "notice-log", class: "card" }, el("h2", {}, "Answers"), notices),
  );

  const reload = () => Promise.all(SECTIONS.map(([id]) => parts[id].load(loaders[id])));

  // Menu items and notice answers arrive as events; the page decides what they do.
  listen("tray-action", ({ payload }) => {
    document.body.dataset.lastAction = payload.id;
    if (payload.id === "cmd:reload") {
      status.textContent = "Reloading…";
      reload().then(() => (status.textContent = ""));
      return;
    }
    const target = payload.id.startsWith("cmd:") ? payload.id.slice(4) : payload.id;
    if (parts[target]) parts[target].node.scrollIntoView({ block: "start" });
    status.textContent = "Menu: " + payload.id;
  });
  listen("notice-action", ({ payload }) => {
    document.body.dataset.lastNotice = JSON.stringify(payload);
    notices.append(
      el("li", {}, `${payload.action} · ${payload.id} (${payload.machineId}/${payload.workspaceId}/${payload.paneId})`),
    );
  });

  const groups = [
    {
      title: "Go",
      items: [
        ...SECTIONS.map(([id, title], i) => ({
          id: "cmd:" + id,
          label: title,
          accel: "CmdOrCtrl+" + (i + 1),
          enabled: true,
        })),
        { id: "-", label: "", accel: null, enabled: true },
        { id: "cmd:reload", label: "Reload Data", accel: "CmdOrCtrl+R", enabled: true },
      ],
    },
  ];
  const chrome = Promise.allSettled([
    invoke("menu_set", { groups }),
    invoke("tray_set", { face: "idle", title: "", tooltip: "Quillmore" }),
  ]).then((results) => {
    const failed = results.filter((r) => r.status === "rejected").map((r) => errorText(r.reason));
    if (failed.length) status.textContent = failed.join("; ");
    document.body.dataset.chrome = failed.length ? "error" : "ready";
  });
  return Promise.all([reload(), chrome]);
}
