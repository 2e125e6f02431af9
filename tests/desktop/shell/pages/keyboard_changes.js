// repo: yes
// stdout: {"staged":["a.txt"],"focus":"Stage b.txt","diff":{"kept":true,"line":"3"},"unstaged":["a.txt","c.txt"],"unstageFocus":"Unstage b.txt","unstagedDiff":{"kept":true,"line":"3"}}
// Staging and unstaging from the keyboard keep the user's place on the changes screen: the focus
// goes from the button of the row that moved to the same button of the row now in its place, and
// the diff open for another file stays as it was, with its current line, instead of being cleared
// and drawn again from its top.
const tabTo = async (match, what, key = "Tab") => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press(key);
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
const rowButton = (label, path) => (el) => name(el) === label && !!el.closest(`[data-path='${path}']`);
const placeOf = (el) => el ? `${name(el)} ${el.closest("[data-path]")?.dataset.path ?? describe(el)}` : null;

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
screen.querySelector(".changes-project input").focus();
await press("asciitilde slash p r o j e c t Return");
const side = (n) => [...screen.querySelectorAll(`#changes-${n} [data-path]`)].map((r) => r.dataset.path);
await until(() => side("unstaged").length === 3, "the changed files");
const line = () => screen.querySelector(".diff-current")?.getAttribute("aria-rowindex") ?? null;

// b.txt's diff open and two lines down, then a.txt staged by its own row's button.
await tabTo((el) => el.classList.contains("change-path") && !!el.closest("[data-path='b.txt']"), "b.txt's row");
await press("Return");
let diff = await until(() => screen.querySelector(".diff"), "b.txt's diff");
await tabTo((el) => el === diff, "the diff");
await press("Down Down");
await tabTo(rowButton("Stage", "a.txt"), "a.txt's Stage", "shift+Tab");
await press("Return");
await until(() => side("staged").length === 1, "a.txt staged");
out.staged = side("staged");
const after = await settled(() => document.activeElement, (el) => rowButton("Stage", "b.txt")(el), 5);
out.focus = placeOf(after);
// A diff cleared and drawn anew comes back a few frames after the list.
const shown = await settled(() => screen.querySelector(".diff"), (d) => d !== diff, 2);
out.diff = { kept: shown === diff, line: line() };

// The same going back: a.txt unstaged with the diff of its staged side open elsewhere.
await tamberly.invoke("changes_stage", { cwd: "~/project", paths: ["b.txt"], stage: true });
await press("F5");
await until(() => side("staged").length === 2, "b.txt staged");
await tabTo((el) => el.classList.contains("change-path") && !!el.closest("#changes-staged [data-path='b.txt']"), "b.txt's staged row");
await press("Return");
diff = await until(() => { const d = screen.querySelector(".diff"); return d !== shown && d; }, "b.txt's staged diff");
await tabTo((el) => el === diff, "the staged diff");
await press("Down Down");
await tabTo(rowButton("Unstage", "a.txt"), "a.txt's Unstage", "shift+Tab");
await press("Return");
await until(() => side("staged").length === 1, "a.txt unstaged");
out.unstaged = side("unstaged");
out.unstageFocus = placeOf(await settled(() => document.activeElement, (el) => rowButton("Unstage", "b.txt")(el), 5));
const again = await settled(() => screen.querySelector(".diff"), (d) => d !== diff, 2);
out.unstagedDiff = { kept: again === diff, line: line() };
return out;
