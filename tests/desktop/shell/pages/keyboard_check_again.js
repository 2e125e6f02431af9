// stdout: {"row":"No agents found","focus":"Check again"}
// Check again on the settings screen, pressed from the keyboard where the multiplexer lists no
// agents, asks again and leaves the focus on its own button, not on the next control of the page.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+comma", false);
const section = await until(() => document.querySelector("[data-testid=integrations]"), "the integrations");
const out = {};
const empty = () => [...section.querySelectorAll(".row-title")].find((t) => t.textContent === "No agents found");
out.row = (await until(empty, "the empty answer")).textContent;
await tabTo((el) => name(el) === "Check again", "Check again");
await press("Return");
// The answer comes back at once; the focus is where it settles after it.
const at = await settled(() => document.activeElement, (el) => name(el) !== "Check again", 3);
out.focus = at === document.body ? "nothing" : name(at);
return out;
