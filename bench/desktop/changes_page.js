// The changes screen on ~/big (100,000 tracked files, 20,000 of them edited, a-long.txt with a
// diff of many thousand lines): from "Show changes" to the list painted, and from a click on
// a-long.txt to its diff painted and then scrolled to its end; for each, the longest pause of a
// 10 ms timer in the page meanwhile (the page stays responsive when it stays near 10 ms).
const frame = () => new Promise((r) => requestAnimationFrame(r));
async function wait(test) {
  for (let i = 0; i < 60000; i++) {
    const v = test();
    if (v) return v;
    await frame();
  }
  throw new Error("the changes screen never showed it");
}
function pauses() {
  let last = performance.now(), worst = 0;
  const id = setInterval(() => {
    const t = performance.now();
    worst = Math.max(worst, t - last);
    last = t;
  }, 10);
  return () => {
    clearInterval(id);
    return Math.round(worst);
  };
}

(await wait(() => document.querySelector("[data-screen=changes]"))).click();
const screen = await wait(() => document.querySelector("[data-testid=changes]"));
const folder = screen.querySelector(".changes-project input");
folder.value = "~/big";
folder.dispatchEvent(new Event("input", { bubbles: true }));
const show = () => [...screen.querySelectorAll("button")].find((b) => b.textContent === "Show changes");
await wait(() => !show().disabled);

let stop = pauses();
let t0 = performance.now();
show().click();
const rows = () => screen.querySelectorAll("#changes-unstaged [data-path]");
await wait(() => rows().length > 0);
const first = Math.round(performance.now() - t0);
// Long lists are drawn a slice per frame: done when a frame adds no row.
for (let n = -1; n !== rows().length;) {
  n = rows().length;
  await frame();
  await frame();
}
const list = { first_rows_ms: first, ms: Math.round(performance.now() - t0), rows: rows().length,
               truncated: !!screen.querySelector(".field-note"), worst_pause_ms: stop() };

stop = pauses();
t0 = performance.now();
screen.querySelector("#changes-unstaged [data-path='a-long.txt'] .change-path").click();
const view = await wait(() => screen.querySelector(".diff .diff-line") && screen.querySelector(".diff"));
await frame();
const shown = Math.round(performance.now() - t0);
view.scrollTop = view.scrollHeight;
await frame();
await frame();
const diff = { ms: shown, lines: Number(view.getAttribute("aria-rowcount")),
               drawn: view.querySelectorAll(".diff-line").length,
               end_drawn: !!view.querySelector(`[aria-rowindex="${view.getAttribute("aria-rowcount")}"]`),
               worst_pause_ms: stop() };
return JSON.stringify({ list, diff });
