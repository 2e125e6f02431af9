// stdout: {"hidden":true,"visibility":"hidden","chain":"done"}
// The main page's timers keep their rate while its window is hidden (closing it hides it): a
// chain of 300 timeouts of 10 ms ends long before the minutes it takes when each waits for the
// next second, as WebKit spaces a hidden page's timers by default from about a second after
// the window hides.
const visible = () => tamberly.invoke("plugin:window|is_visible", {});
await tamberly.invoke("plugin:window|hide", {});
await until(async () => !(await visible()), "the main window to hide");
const visibility = await until(() => document.visibilityState === "hidden" && "hidden", "the page to know it is hidden");
let left = 300;
const chain = new Promise((done) => { const step = () => (--left ? setTimeout(step, 10) : done("done")); setTimeout(step, 10); });
const out = { hidden: !(await visible()), visibility, chain: await Promise.race([chain,
  new Promise((r) => setTimeout(() => r(`${left} of 300 timeouts left`), 40000))]) };
await tamberly.invoke("plugin:window|show", {});
return out;
