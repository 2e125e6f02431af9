// mulvo: yes
// stdout: {"described":"Ctrl+Tab leaves the terminal","shown":true,"out":true,"hidden":true}
// The way out of a terminal, which takes Tab for its shell, is told to the keyboard user, pressed
// for real on the display: while the terminal has the keyboard its bar shows how to leave it, and
// the terminal's input carries the same words as its description for a screen reader; Ctrl+Tab
// then moves the focus out, and the hint goes with it.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
await newWorkspace("Alpha");
const input = await until(() => document.activeElement?.closest(".terminal-host") && document.activeElement, "the focus in the terminal");
const described = () => (input.getAttribute("aria-describedby") ?? "").split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
const hint = () => [...document.querySelectorAll("[data-testid=terminal] .terminal-bar span")].find((s) => s.textContent.includes("Ctrl+Tab"));
const seen = (el) => !!el && el.getClientRects().length > 0;
const out = { described: described() };
out.shown = await settled(() => seen(hint()), (v) => v, 5);
await press("ctrl+Tab");
out.out = !document.activeElement?.closest(".terminal-host");
out.hidden = await settled(() => !seen(hint()), (v) => v, 5);
return out;
