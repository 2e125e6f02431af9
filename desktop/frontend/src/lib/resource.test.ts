import assert from "node:assert/strict";
import { test } from "node:test";
import { resource } from "./resource";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

test("the last load started decides, whatever order the answers come in", async () => {
  const answers = [deferred<string>(), deferred<string>()];
  let n = 0;
  const r = resource(() => answers[n++]!.promise);
  const first = r.load();
  const second = r.load();
  answers[1]!.resolve("new");
  await second;
  answers[0]!.resolve("old");
  await first;
  assert.deepEqual(r.state.value, { loading: false, data: "new" });
});

test("a failure keeps the last data and shows the error text unchanged", async () => {
  let fail = false;
  const r = resource(() => (fail ? Promise.reject("quota cache: operation would block") : Promise.resolve(3)));
  await r.load();
  fail = true;
  const p = r.load();
  assert.equal(r.state.value.loading, true);
  assert.equal(r.state.value.data, 3);
  await p;
  assert.deepEqual(r.state.value, { loading: false, data: 3, error: "quota cache: operation would block", code: "error" });
});
