// stdout: {"oldEnded":true,"oldReachedNew":0,"newInOrder":true}
// A page's channels die with it: a stream that sends to a channel of the page before a reload
// fails and ends, and nothing of it reaches the new page's channel of the same number.
// The page's own views open channels of their own as they start, before or after the case's
// first one, so the case's stream uses channel 16 on the old page and the same number on the new
// one, opening channels until it comes.
const NUMBER = 16;
if ((await tamberly.invoke("test:run", {})) === 1) {
  let first;
  const arrived = new Promise((r) => (first = r));
  let old = new tamberly.Channel((m) => first(m));
  while (old.id < NUMBER) old = new tamberly.Channel((m) => first(m));
  if (old.id !== NUMBER) throw new Error(`the old page's channels passed ${NUMBER}: ${old.id}`);
  await tamberly.invoke("test:stream", { tag: "old", channel: old });
  await arrived;
  await tamberly.invoke("test:again", {});
  location.reload();
  await forever();
}
const got = [];
let fresh = new tamberly.Channel((m) => got.push(m));
while (fresh.id < NUMBER) fresh = new tamberly.Channel((m) => got.push(m));
if (fresh.id !== NUMBER) throw new Error(`the new page's channels passed ${NUMBER}: ${fresh.id}`);
await tamberly.invoke("test:stream", { tag: "new", channel: fresh });
const old = await until(async () => {
  const s = await tamberly.invoke("test:stream_state", { tag: "old" });
  return s.ended && s;
}, "the old stream to end");
await until(() => got.length >= 3, "the new stream's messages");
return {
  oldEnded: old.ended,
  oldReachedNew: got.filter((m) => m.from !== "new").length,
  newInOrder: got.every((m, i) => m.n === i),
};
