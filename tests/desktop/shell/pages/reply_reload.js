// stdout: {"shared":true,"wrong":[]}
// A call's answer goes to the page that made it: an answer that comes after its page has been
// loaded again is dropped, and never settles a call of the new page that has the same number.
// The old page's held call comes after a few hundred calls, so that the new page, once its own
// views have started, reaches its number with a burst of held calls made at once.
if ((await tamberly.invoke("test:run", {})) === 1) {
  for (let i = 0; i < 400; ++i) await tamberly.invoke("test:call_id", {});
  tamberly.invoke("test:hold", { tag: "old" });
  await until(async () => "old" in (await tamberly.invoke("test:held", {})), "the old page's call to be held");
  await tamberly.invoke("test:again", {});
  location.reload();
  await forever();
}
const old = (await tamberly.invoke("test:held", {})).old;
while ((await tamberly.invoke("test:call_id", {})) < old - 30);
const calls = [];
for (let k = 0; k < 60; ++k) calls.push(tamberly.invoke("test:hold", { tag: `new${k}` }));
const held = await tamberly.invoke("test:held", {});
const shared = Object.keys(held).some((tag) => tag !== "old" && held[tag] === old);
await tamberly.invoke("test:release", { tag: "old", value: "stale" });
for (let k = 0; k < 60; ++k) await tamberly.invoke("test:release", { tag: `new${k}`, value: `new${k}` });
const values = await Promise.all(calls);
return { shared, wrong: values.filter((v, k) => v !== `new${k}`) };
