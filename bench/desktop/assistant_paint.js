// Streamed chat text painted: for every "assistant-chunk" of three replies of 300 events 5 ms
// apart (the test build's provider fake), the time from the event to the first animation frame
// after its text was put in the page, as the assistant screen records it; and its floor on the
// same page: a text node changed every 5 ms by a timer, to the next frame. run.py puts
// tests/desktop/shell/assistant_open.js (the screen with a key and its models) before these lines.
for (let i = 1; i <= 3; i++) {
  await sendMessage("bench 300");
  await until(() => screen.querySelectorAll(".chat-log li[data-role=assistant]:not(.chat-streaming)").length === i, "reply " + i);
}
await new Promise((r) => requestAnimationFrame(r));
const floor = [];
const probe = screen.appendChild(document.createElement("p"));
for (let i = 0; i < 300; i++) {
  await new Promise((r) => setTimeout(r, 5));
  const t0 = performance.now();
  probe.textContent += " word";
  requestAnimationFrame(() => floor.push(performance.now() - t0));
}
await new Promise((r) => requestAnimationFrame(r));
probe.remove();
const figures = (list) => {
  const times = [...list].sort((a, b) => a - b);
  const q = (p) => Math.round(times[Math.min(times.length - 1, Math.floor(p * times.length))] * 1000) / 1000;
  return { count: times.length, p50_ms: q(0.5), p99_ms: q(0.99), max_ms: q(1) };
};
return { chunk_to_paint: figures(assistantPaintTimes), floor_text_edit_to_frame: figures(floor) };
