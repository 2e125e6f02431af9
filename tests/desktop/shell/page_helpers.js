// What every page case may use; page_case.py puts it before the case's own lines.
// Waits for `fn` to answer something true (polling every 50 ms, `seconds` at most: 20 unless
// the wait goes over SSH) and gives it.
const until = async (fn, what, seconds = 20) => {
  for (let i = 0; i < seconds * 20; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
};
// What `fn` gives once `ok` holds for it, or after `seconds` its answer as it stands: for a check
// of a state the page reaches a few frames late (more on a loaded machine), so the verdict shows
// the state itself rather than a timeout.
const settled = async (fn, ok, seconds = 20) => {
  for (let i = 0; i < seconds * 20; i++) {
    const v = await fn();
    if (ok(v)) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  return fn();
};
// Waits for good: for a case whose verdict is the way the program ends (a quit, a reload). The
// promise stays reachable, since WebKit fails a call whose pending promise was collected
// ("Completion handler for function call is no longer reachable"), which a slow quit leaves time for.
const forever = () => new Promise((resolve) => { (globalThis.pendingForever ??= []).push(resolve); });
// One call's outcome as {ok, value}: its answer, or the text it was refused with.
const call = async (op, args = {}) => {
  try {
    return { ok: true, value: await tamberly.invoke(op, args) };
  } catch (e) {
    return { ok: false, value: e };
  }
};
// Checks of an outcome: this answer exactly, or a refusal that holds this text.
const is = (want) => (r) => r.ok && JSON.stringify(r.value) === JSON.stringify(want);
const refused = (text) => (r) => !r.ok && String(r.value).includes(text);
// The open terminal of the workspace screen: text pasted into it as the user's typing, and what
// it paints (all of it, and row by row).
const terminalPaste = (text) => {
  const area = document.querySelector("[data-testid=terminal] textarea");
  const data = new DataTransfer();
  data.setData("text/plain", text);
  area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
};
const terminalText = () => document.querySelector("[data-testid=terminal] .xterm-rows")?.textContent ?? "";

// On the workspace screen: creates a workspace named `label` through its dialog and gives its
// terminal once it is open.
const newWorkspace = async (label) => {
  const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
  screen.querySelector("[data-testid=new-workspace]").click();
  const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
  name.value = label;
  name.dispatchEvent(new Event("input", { bubbles: true }));
  (await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();
  return until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
};
const terminalLines = () => [...document.querySelectorAll("[data-testid=terminal] .xterm-rows > div")].map((d) => d.textContent);
// Keys pressed for real on the display by the session host (xdotool's key names, blank-separated;
// the window must have the focus). Done once the last of them has come up again in the page,
// counted by its own name, so that the late release of a shortcut the menu took is never mistaken
// for it; with `counted` false (a shortcut) the case waits for what the keys do.
let keysAsked = 0;
let keysReleased = null;
const KEY_NAMES = { Return: "Enter", space: " ", asciitilde: "~", slash: "/", Left: "ArrowLeft", Right: "ArrowRight", Up: "ArrowUp", Down: "ArrowDown" };
const press = async (keys, counted = true) => {
  if (!keysReleased) {
    keysReleased = [];
    window.addEventListener("keyup", (e) => keysReleased.push(e.key), true);
  }
  const names = keys.split(" ").map((k) => { const key = k.split("+").pop(); return KEY_NAMES[key] ?? key; });
  const last = names[names.length - 1];
  const want = names.filter((n) => n === last).length;
  const from = keysReleased.length;
  await tamberly.invoke("tray_set", { face: "idle", title: `key:${keys}#${++keysAsked}`, tooltip: "Quillmore" });
  if (counted) await until(() => keysReleased.slice(from).filter((n) => n === last).length >= want, "the keys " + keys);
};
// An action on the paired machine by its own hand (`sshd: yes`; the actions are listed in
// page_case.py), asked for through the tray label as `press` asks for keys; the case waits for
// what it does.
let pairedAsked = 0;
const paired = (action) =>
  tamberly.invoke("tray_set", { face: "idle", title: `paired:${action}#${++pairedAsked}`, tooltip: "Quillmore" });
// The focus ring as the user sees it: an outline or a shadow drawn around the element.
const ringShown = (el) => {
  const s = getComputedStyle(el);
  return (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
};
// An element as a failure names it: tag, classes and label or text.
const describe = (el) => `${el.tagName.toLowerCase()}${el.className ? "." + String(el.className).trim().split(/\s+/).join(".") : ""}` +
  ` "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 30)}"`;
// Each [screen, shortcut key] in turn: the shortcut (Ctrl+key) shows the screen, then Tab goes
// round it until some stop comes back. Gives, by screen name, whether a stop lay inside it and the stops
// without a visible focus ring or hidden from view, as `describe` names them.
const tabRounds = async (keyed) => {
  let stops = [];
  document.addEventListener("focusin", (e) => {
    const r = e.target.getBoundingClientRect();
    stops.push({ el: e.target, ring: ringShown(e.target), seen: r.width > 0 && r.height > 0 });
  }, true);
  const cameRound = () => new Set(stops.map((s) => s.el)).size < stops.length;
  const out = {};
  for (const [screen, key] of keyed) {
    await press("ctrl+" + key, false);
    await until(() => document.body.dataset.screen === screen && document.querySelector(".screen"), "the " + screen + " screen");
    stops = [];
    for (let i = 0; i < 10 && !cameRound(); i++) await press(Array(20).fill("Tab").join(" "));
    if (!cameRound()) throw new Error("Tab never came round on " + screen);
    const bad = stops.filter((s) => !s.ring || !s.seen).map((s) => describe(s.el) + (s.seen ? "" : " (hidden)"));
    out[screen] = { inside: stops.some((s) => s.el.closest(".screen")), bad: [...new Set(bad)] };
  }
  return out;
};
// Tab (or `key`) pressed one at a time until a control comes round again: whether one did
// (within `most` presses), how many presses left the focus on nothing (the page itself), and how
// many put it on a control outside `within`.
const tabRound = async (most = 80, key = "Tab", within = document.body) => {
  const seen = new Set();
  let nothing = 0;
  let outside = 0;
  for (let i = 0; i < most; i++) {
    await press(key);
    const el = document.activeElement;
    if (!el || el === document.body) nothing++;
    else if (seen.has(el)) return { came: true, nothing, outside };
    else {
      seen.add(el);
      if (!within.contains(el)) outside++;
    }
  }
  return { came: false, nothing, outside };
};
// The page in the dark palette whatever the desktop's theme (`dark` false goes back): the rules
// the style sheets keep for a dark desktop apply as if it were one.
const darkTheme = (dark) => {
  document.getElementById("page-dark")?.remove();
  document.documentElement.style.colorScheme = dark ? "dark" : "light";
  if (!dark) return;
  const rules = [];
  const walk = (list) => {
    for (const r of list) {
      if (r instanceof CSSMediaRule && r.conditionText.includes("prefers-color-scheme: dark")) rules.push(...[...r.cssRules].map((x) => x.cssText));
      else if (r.cssRules) walk(r.cssRules);
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  const style = document.createElement("style");
  style.id = "page-dark";
  style.textContent = rules.join("\n");
  document.head.append(style);
};
// axe's findings on the page as they read in a failure: "rule (impact): target, ..." each (the
// case runs with `axe: yes`).
const axeViolations = async () => {
  const r = await axe.run(document, { resultTypes: ["violations"] });
  return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(", ")}`);
};
