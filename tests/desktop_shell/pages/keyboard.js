// fixture: yes
// repo: yes
// stdout: [["overview",true,[]],["accounts",true,[]],["usage",true,[]],["insights",true,[]],["workspaces",true,[]],["devices",true,[]],["secrets",true,[]],["changes",true,[]],["settings",true,[]],true,["switcher","Find a pane"],["dialog","Cancel",true],["closed","Discard all",3],["dialog","Cancel"],["closed",3]]
// The whole window with the keyboard alone, pressed for real on the display: the shortcuts reach
// every screen, Tab walks round each one with the focus ring showing at every stop and Shift+Tab
// steps back; the quick switcher opens by its shortcut and closes with Escape; on the changes
// screen a discard's confirmation opens with Enter, takes the focus, and closes with Escape or
// with Enter on Cancel, losing nothing.
const released = [];
window.addEventListener("keyup", (e) => released.push(e.key), true);
// The page's name of an xdotool key, without its modifiers.
const KEY_NAMES = { Return: "Enter", asciitilde: "~", slash: "/" };
const pageKey = (name) => { const k = name.split("+").pop(); return KEY_NAMES[k] ?? k; };
// The ring as the user sees it: an outline or a shadow drawn around the focused element.
const ringShown = (el) => {
  const s = getComputedStyle(el);
  return (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
};
const describe = (el) => `${el.tagName.toLowerCase()}${el.className ? "." + String(el.className).trim().split(/\s+/).join(".") : ""}` +
  ` "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 30)}"`;
let stops = [];
document.addEventListener("focusin", (e) => {
  const r = e.target.getBoundingClientRect();
  stops.push({ el: e.target, ring: ringShown(e.target), seen: r.width > 0 && r.height > 0 });
}, true);
let asked = 0;
// Keys pressed by the session host (xdotool names, blank-separated); done once the last of them
// has come up again in the page (counted by its own name, so that the late release of a
// shortcut the menu took is never mistaken for it). Shortcuts are waited for by what they do.
const press = async (keys, counted = true) => {
  const names = keys.split(" ").map(pageKey);
  const last = names[names.length - 1];
  const want = names.filter((n) => n === last).length;
  const from = released.length;
  await tamberly.invoke("tray_set", { face: "idle", title: `key:${keys}#${++asked}`, tooltip: "Quillmore" });
  if (counted) await until(() => released.slice(from).filter((n) => n === last).length >= want, "the keys " + keys);
};
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", after " + JSON.stringify(out) + ", on " + describe(document.activeElement));
};
const labelled = (text) => (el) => el.tagName === "BUTTON" && el.textContent.trim() === text;

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = [];
const keyed = [["overview", "1"], ["accounts", "2"], ["usage", "3"], ["insights", "4"], ["workspaces", "5"],
  ["devices", "6"], ["secrets", "7"], ["changes", "8"], ["settings", "comma"]];
for (const [screen, key] of keyed) {
  await press("ctrl+" + key, false);
  await until(() => document.body.dataset.screen === screen && document.querySelector(".screen"), "the " + screen + " screen");
  // Round the whole screen: until some stop comes back.
  stops = [];
  for (let i = 0; i < 10 && new Set(stops.map((s) => s.el)).size === stops.length; i++)
    await press(Array(20).fill("Tab").join(" "));
  if (new Set(stops.map((s) => s.el)).size === stops.length) throw new Error("Tab never came round on " + screen);
  const bad = stops.filter((s) => !s.ring || !s.seen).map((s) => describe(s.el) + (s.seen ? "" : " (hidden)"));
  out.push([screen, stops.some((s) => s.el.closest(".screen")), [...new Set(bad)]]);
}
// Shift+Tab goes back to the stop before.
stops = [];
await press("Tab Tab");
const [before, last] = stops.slice(-2).map((s) => s.el);
await press("shift+Tab");
out.push(document.activeElement === before && before !== last);

// The quick switcher's shortcut on the workspaces screen, with the focus in its search field, and
// Escape out of it.
await press("ctrl+5", false);
await until(() => document.body.dataset.screen === "workspaces" && document.querySelector("[data-testid=workspaces]"), "the workspaces screen");
await press("ctrl+shift+k", false);
await until(() => document.querySelector("[role=dialog]"), "the quick switcher");
out.push(["switcher", document.activeElement.getAttribute("aria-label")]);
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the switcher to close");

// A discard on the changes screen, by keyboard only.
await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
await tabTo((el) => el.closest(".changes-project") && el.tagName === "INPUT", "the project field");
await press("asciitilde slash p r o j e c t");
await tabTo(labelled("Show changes"), "the show button");
await press("Return");
const files = () => screen.querySelectorAll("#changes-unstaged [data-path]").length;
await until(() => files() === 3, "the changed files");
const opener = await tabTo(labelled("Discard all"), "the discard button");
await press("Return");
let dialog = await until(() => document.querySelector("[role=dialog]"), "the confirmation");
out.push(["dialog", document.activeElement.textContent.trim(), ringShown(document.activeElement)]);
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close");
out.push(["closed", document.activeElement === opener ? opener.textContent.trim() : describe(document.activeElement), files()]);
await press("Return");
dialog = await until(() => document.querySelector("[role=dialog]"), "the confirmation again");
out.push(["dialog", document.activeElement.textContent.trim()]);
await press("Return");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close on Cancel");
out.push(["closed", files()]);
return out;
