// mulvo: yes
// A live terminal in the page, on the built multiplexer over tmux: keystroke to echo (a typed
// character sent, echoed by the pane's shell and written into the terminal's rows, which the view
// draws as soon as a short echo is parsed; 200 keys) beside its floor (a command round trip and a
// frame, also each on its own; each key starts just after such a frame, so an echo drawn in the
// next animation frame would take a whole frame), and 20 MB of output drained through the open
// view, with the longest pause of a 10 ms timer in the page meanwhile. Run through
// tests/desktop/shell/run_page_test (with its page helpers) by bench/desktop/run.sh.
const rows = () => document.querySelector("[data-testid=terminal] .xterm-rows");
// Resolves when `test` holds, checked at every change of the terminal's rows.
const changed = (test) => new Promise((resolve) => {
  if (test()) return resolve();
  const watch = new MutationObserver(() => {
    if (test()) {
      watch.disconnect();
      resolve();
    }
  });
  watch.observe(rows(), { childList: true, subtree: true, characterData: true });
});
const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return +s[Math.min(s.length - 1, Math.floor(p * s.length))].toFixed(2); };

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
screen.querySelector("[data-testid=new-workspace]").click();
const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
name.value = "bench";
name.dispatchEvent(new Event("input", { bubbles: true }));
(await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();
await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open");
await until(() => /[#$]/.test(rows()?.textContent ?? ""), "the shell prompt");

// The floor of a keystroke under WebKit, beside each one: a command the shell answers at once
// (a message to the program and its reply in the page), then a text edit to the next frame.
const probe = document.body.appendChild(document.createElement("span"));
const keys = [], floor = [], trip = [], frame = [];
for (let i = 0; i < 200; i++) {
  if (i % 40 === 0) {
    terminalPaste("\u0015");  // a fresh line: Ctrl+U
    await new Promise((r) => setTimeout(r, 100));
  }
  const before = rows().textContent.split("k").length;
  const t0 = performance.now();
  const echoed = changed(() => rows().textContent.split("k").length > before);
  terminalPaste("k");
  await echoed;
  keys.push(performance.now() - t0);
  await new Promise((r) => setTimeout(r, 5));
  const f0 = performance.now();
  await window.tamberly.invoke("plugin:app|name", {});
  const f1 = performance.now();
  probe.textContent = String(i);
  await new Promise((r) => requestAnimationFrame(r));
  const f2 = performance.now();
  floor.push(f2 - f0);
  trip.push(f1 - f0);
  frame.push(f2 - f1);
}
probe.remove();
terminalPaste("\u0015");

let worst = 0;
let last = performance.now();
const timer = setInterval(() => {
  const t = performance.now();
  worst = Math.max(worst, t - last);
  last = t;
}, 10);
const t0 = performance.now();
terminalPaste("head -c 15000000 /dev/zero | base64 -w 99; echo DRAIN-$((40+2))\n");
await changed(() => terminalLines().some((l) => l.trim() === "DRAIN-42"));
const drain = performance.now() - t0;
clearInterval(timer);
return JSON.stringify({ keystroke_ms: { median: pct(keys, 0.5), p99: pct(keys, 0.99) },
                        floor_round_trip_and_frame_ms: { median: pct(floor, 0.5), p99: pct(floor, 0.99) },
                        floor_round_trip_ms: { median: pct(trip, 0.5), p99: pct(trip, 0.99) },
                        floor_frame_ms: { median: pct(frame, 0.5), p99: pct(frame, 0.99) },
                        drain_20mb: { s: +(drain / 1000).toFixed(2), worst_pause_ms: Math.round(worst) } });
