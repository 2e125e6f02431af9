// repo: yes
// stdout: {"line":"2","focused":true}
// The first key pressed in a diff just opened moves its current line, however late the page's
// after-paint work runs: the frames and the short timers that work waits for are held back here
// until the key has been handled, as a loaded machine may hold them.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
screen.querySelector(".changes-project input").focus();
await press("asciitilde slash p r o j e c t Return");
const side = (name) => [...screen.querySelectorAll(`#changes-${name} [data-path]`)].map((r) => r.dataset.path);
await until(() => side("unstaged").length === 3, "the changed files");
// From here the frames and the page's short after-paint timers wait for the case to let them go.
const held = [];
const realFrame = window.requestAnimationFrame, realTimeout = window.setTimeout;
window.requestAnimationFrame = (fn) => (held.push(fn), -1);
window.setTimeout = (fn, ms, ...rest) => (ms === 35 ? (held.push(fn), -1) : realTimeout(fn, ms, ...rest));
screen.querySelector("#changes-unstaged [data-path='b.txt'] .change-path").click();
const diff = await until(() => screen.querySelector(".diff"), "b.txt's diff");
diff.focus();
await press("Down");
await until(() => screen.querySelector(".diff-current")?.getAttribute("aria-rowindex") === "2", "the line to move");
window.requestAnimationFrame = realFrame;
window.setTimeout = realTimeout;
held.splice(0).forEach((fn) => fn(performance.now()));
const line = await settled(() => screen.querySelector(".diff-current")?.getAttribute("aria-rowindex"), (l) => l !== "2", 1);
return { line, focused: document.activeElement === diff };
