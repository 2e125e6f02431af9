// fixture: yes
// stdout: {"light":[],"dark":[]}
// The focus ring against what it is drawn on, pressed for real on the display: Tab goes round the
// screens (the sidebar's controls with them), and on every stop the ring's colour, painted over
// the surface under it, stands out from that surface by at least 3:1, in the light and in the dark
// palette. Gives, by palette, the stops whose ring falls short, with the contrast found.
// The first colour of a computed value (a shadow's comes with its offsets).
const rgba = (text) => {
  const [r, g, b, a = 1] = (text.match(/rgba?\(([^)]*)\)/)?.[1] ?? "0, 0, 0, 0").split(",").map(Number);
  return { r, g, b, a };
};
const luminance = ({ r, g, b }) => {
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
// The surface under the ring: the element's own for a ring drawn inside it, else its
// surroundings', translucent layers painted over the first opaque one.
const surface = (el) => {
  const layers = [];
  for (let at = parseFloat(getComputedStyle(el).outlineOffset) < 0 ? el : el.parentElement; at; at = at.parentElement) {
    const c = rgba(getComputedStyle(at).backgroundColor);
    if (c.a > 0) layers.push(c);
    if (c.a >= 1) break;
  }
  return layers.reduceRight((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
};
const ringContrast = (el) => {
  const s = getComputedStyle(el);
  const under = surface(el);
  const ring = over(rgba(s.outlineStyle !== "none" ? s.outlineColor : s.boxShadow), under);
  const [hi, lo] = [luminance(ring), luminance(under)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
const found = { light: new Map(), dark: new Map() };
const measure = (el) => {
  if (!ringShown(el)) return;
  for (const palette of ["light", "dark"]) {
    darkTheme(palette === "dark");
    const c = ringContrast(el);
    if (c < 3) found[palette].set(describe(el), c.toFixed(2));
  }
  darkTheme(false);
};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
document.addEventListener("focusin", (e) => measure(e.target), true);
for (const [screen, key] of [["overview", "1"], ["accounts", "2"], ["usage", "3"], ["insights", "4"], ["devices", "6"], ["secrets", "7"], ["changes", "8"], ["assistant", "9"]]) {
  await press("ctrl+" + key, false);
  await until(() => document.body.dataset.screen === screen && document.querySelector(".screen"), "the " + screen + " screen");
  await tabRound(150);
}
return { light: [...found.light].map(([el, c]) => `${el}: ${c}`).slice(0, 6), dark: [...found.dark].map(([el, c]) => `${el}: ${c}`).slice(0, 6) };
