// Streamed chat text painted: for every "assistant-chunk" of three replies of 300 events 5 ms
// apart (the test build's provider fake), the time from the event to the first animation frame
// after its text was put in the page, as the assistant screen records it.
const until = async (fn, what) => {
  for (let i = 0; i < 2000; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("timed out waiting for " + what);
};
const press = async (root, text) =>
  (await until(() => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled), text)).click();
await tamberly.invoke("assistant_key_set", { provider: "openai", key: "qm-e2e-bench-key-0001" });
(await until(() => document.querySelector("[data-screen=assistant]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant");
const select = await until(() => screen.querySelector("#chat-provider"), "the providers");
await until(() => [...select.options].some((o) => o.value === "openai" && !o.textContent.includes("no key")), "the key");
select.value = "openai";
select.dispatchEvent(new Event("change", { bubbles: true }));
await until(() => screen.querySelector("#chat-model").options.length > 1, "the models");
const input = screen.querySelector("#chat-input");
for (let i = 1; i <= 3; i++) {
  input.value = "bench 300";
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await press(screen, "Send");
  await until(() => screen.querySelectorAll(".chat-log li[data-role=assistant]:not(.chat-streaming)").length === i, "reply " + i);
}
await new Promise((r) => requestAnimationFrame(r));
const times = [...assistantPaintTimes].sort((a, b) => a - b);
const q = (p) => Math.round(times[Math.min(times.length - 1, Math.floor(p * times.length))] * 1000) / 1000;
return { events: times.length, p50_ms: q(0.5), p99_ms: q(0.99), max_ms: q(1) };
