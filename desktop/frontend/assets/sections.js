// The data sections shared by the main and tray views. Each section shows its command's data or
// the command's error text; nothing is hidden behind a spinner once the call has answered.
import { el, errorText, invoke } from "./api.js";

function fmtNumber(n) {
  return typeof n === "number" ? n.toLocaleString("en-US") : String(n);
}

// A small generic renderer: arrays become lists, objects key/value rows, scalars text.
export function render(value, depth = 0) {
  if (value === null || value === undefined) return el("span", { class: "muted" }, "none");
  if (Array.isArray(value)) {
    if (value.length === 0) return el("span", { class: "muted" }, "none");
    const list = el("ul", { class: "list" });
    for (const item of value.slice(0, 50)) list.append(el("li", {}, render(item, depth + 1)));
    if (value.length > 50) list.append(el("li", { class: "muted" }, `${value.length - 50} more`));
    return list;
  }
  if (typeof value === "object") {
    if (depth > 2) return el("code", {}, JSON.stringify(value).slice(0, 200));
    const table = el("dl", { class: "kv" });
    for (const [k, v] of Object.entries(value)) {
      table.append(el("dt", {}, k), el("dd", {}, render(v, depth + 1)));
    }
    return table;
  }
  if (typeof value === "number") return el("span", {}, fmtNumber(value));
  return el("span", {}, String(value));
}

// One section: a heading, a body that holds the data or the error, a state for tests.
export function section(id, title) {
  const body = el("div", { class: "body" }, el("span", { class: "muted" }, "Loading…"));
  const node = el("section", { id, class: "card", "data-state": "loading" }, el("h2", {}, title), body);
  return {
    node,
    show(value) {
      node.dataset.state = "ready";
      body.replaceChildren(render(value));
    },
    fail(e) {
      node.dataset.state = "error";
      body.replaceChildren(el("p", { class: "error" }, errorText(e)));
    },
    async load(fn) {
      node.dataset.state = "loading";
      try {
        this.show(await fn());
      } catch (e) {
        this.fail(e);
      }
    },
  };
}

// The last seven days, today included.
export function weekRange() {
  return { kind: "days", days: 7 };
}

export const loaders = {
  accounts: () => invoke("accounts_list"),
  quota: () => invoke("quota_get", { refresh: false }),
  usage: () => invoke("insights_report", { range: weekRange() }),
  machines: async () => {
    const [machines, devices] = await Promise.allSettled([
      invoke("machines_list"),
      invoke("devices_list"),
    ]);
    if (machines.status === "rejected" && devices.status === "rejected") throw machines.reason;
    return {
      machines: machines.status === "fulfilled" ? machines.value : errorText(machines.reason),
      devices: devices.status === "fulfilled" ? devices.value : errorText(devices.reason),
    };
  },
};
