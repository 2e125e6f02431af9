// stdout: [true,0,true]
// A page's channels die with it: a stream that sends to a channel of the page before a reload
// fails and ends, and nothing of it reaches the new page's channel of the same number.
if ((await tamberly.invoke("test:run", {})) === 1) {
  let first;
  const arrived = new Promise((r) => (first = r));
  const old = new tamberly.Channel((m) => first(m));
  if (old.id !== 1) throw new Error("the first channel is " + old.id);
  await tamberly.invoke("test:stream", { tag: "old", channel: old });
  await arrived;
  await tamberly.invoke("test:again", {});
  location.reload();
  await new Promise(() => {});
}
const got = [];
const fresh = new tamberly.Channel((m) => got.push(m));
if (fresh.id !== 1) throw new Error("the first channel is " + fresh.id);
await tamberly.invoke("test:stream", { tag: "new", channel: fresh });
const old = await until(async () => {
  const s = await tamberly.invoke("test:stream_state", { tag: "old" });
  return s.ended && s;
}, "the old stream to end");
await until(() => got.length >= 3, "the new stream's messages");
return [old.ended, got.filter((m) => m.from !== "new").length, got.every((m, i) => m.n === i)];
