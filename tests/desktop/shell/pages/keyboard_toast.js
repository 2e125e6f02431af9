// fixture: yes
// stdout: {"reached":true,"ring":{"light":true,"dark":true},"dismissed":true,"focusKept":true}
// A toast by the keyboard, pressed for real on the display: Tab reaches its Dismiss button after
// the screen's controls, and the focus ring drawn on the toast stands out from it (at least 3:1,
// in the light and the dark palette), as the ring does on the window; Enter dismisses the toast
// and the focus stays on a control of the screen.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const rgba = (text) => { const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number); return { r, g, b, a }; };
const luminance = ({ r, g, b }) => {
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
// The ring's colour as painted over the toast, against the toast.
const ringContrast = (el, toast) => {
  const ring = rgba(getComputedStyle(el).outlineColor);
  const under = rgba(getComputedStyle(toast).backgroundColor);
  const over = { r: ring.r * ring.a + under.r * (1 - ring.a), g: ring.g * ring.a + under.g * (1 - ring.a), b: ring.b * ring.a + under.b * (1 - ring.a) };
  const [hi, lo] = [luminance(over), luminance(under)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
// The toast's 8-second timer is caught and never run: on a loaded machine the walk to its button
// could outlast it, and only the Dismiss press is to end the toast here.
const realTimeout = window.setTimeout;
window.setTimeout = (fn, ms, ...rest) => (ms === 8000 ? -1 : realTimeout(fn, ms, ...rest));
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+3", false);
const usage = await until(() => document.querySelector("[data-testid=usage]"), "the usage screen");
(await until(() => { const b = button(usage, "Export CSV"); return b && !b.disabled && b; }, "the export button")).focus();
await press("Return");
const toast = await until(() => document.querySelector(".toast"), "the toast");
const out = {};
for (let i = 0; i < 40 && !toast.contains(document.activeElement); i++) await press("Tab");
const dismiss = document.activeElement;
out.reached = toast.contains(dismiss) && ringShown(dismiss);
out.ring = { light: ringContrast(dismiss, toast) >= 3 };
darkTheme(true);
out.ring.dark = ringContrast(dismiss, toast) >= 3;
darkTheme(false);
await press("Return");
out.dismissed = !!await until(() => !document.querySelector(".toast"), "the toast to go");
const at = await settled(() => document.activeElement, (el) => el && el !== document.body && el !== dismiss);
out.focusKept = !!at && at !== document.body && !!at.closest("#content") && at.matches("button, input, select, textarea, a[href], [tabindex]");
return out;
