import assert from "node:assert/strict";
import { test } from "node:test";
import { fold, hourKey } from "./activity";

test("active minutes and clicks add up per hour and old hours drop out", () => {
  const t = 1_800_000_000_000;
  let rec: Record<string, number[]> = { "1": [5, 5] };
  rec = fold(rec, t, 10, 3);
  rec = fold(rec, t + 60_000, 300, 2);
  assert.deepEqual(rec[hourKey(t)], [1, 5]);
  assert.equal(rec["1"], undefined);
});

test("an hour never holds more than sixty active minutes", () => {
  const t = 1_800_000_000_000;
  let rec: Record<string, number[]> = { [hourKey(t)]: [60, 0] };
  rec = fold(rec, t, 0, 0);
  assert.deepEqual(rec[hourKey(t)], [60, 0]);
});
