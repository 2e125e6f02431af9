import assert from "node:assert/strict";
import { test } from "node:test";
import { findBefore } from "./find";

test("finds from the newest line up, one match after another, round again", () => {
  const lines = ["make: ok", "Error one", "", "error two error", "$ "];
  const walk: unknown[] = [];
  let at = null;
  for (let i = 0; i < 5; i++) walk.push(at = findBefore(lines, "ERROR", at));
  assert.deepEqual(walk, [{ row: 3, col: 10 }, { row: 3, col: 0 }, { row: 1, col: 0 }, { row: 3, col: 10 }, { row: 3, col: 0 }]);
  const cases: [string[], string, unknown][] = [
    [lines, "missing", null],
    [lines, "", null],
    [[], "x", null],
    [["only once"], "once", { row: 0, col: 5 }],
  ];
  for (const [text, query, want] of cases) assert.deepEqual(findBefore(text, query, null), want, query);
  // The one match there is, found again from itself.
  assert.deepEqual(findBefore(["a x b"], "x", { row: 0, col: 2 }), { row: 0, col: 2 });
});
