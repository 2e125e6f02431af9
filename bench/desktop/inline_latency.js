// Round trips of an inline command through the bridge, alone and with 50 pool commands in flight.
const inline = async (n) => {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    try { await tamberly.invoke("terminal_clipboard_content", {}); } catch (e) {}
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const q = (p) => Math.round(times[Math.min(times.length - 1, Math.floor(p * times.length))] * 1000) / 1000;
  return { p50_ms: q(0.5), p99_ms: q(0.99) };
};
await inline(50);
const alone = await inline(500);
let inFlight = 0;
const pool = [];
for (let i = 0; i < 50; i++) {
  inFlight++;
  pool.push(tamberly.invoke("idle_seconds", {}).catch(() => {}).finally(() => inFlight--));
}
const loaded = await inline(500);
await Promise.all(pool);
return { alone, with_50_pool_calls: loaded };
