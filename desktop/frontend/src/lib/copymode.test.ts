import assert from "node:assert/strict";
import { test } from "node:test";
import { copiedRange, copyKey, selectionOf, startCopy, type CopyState, type Extent } from "./copymode";

// Ten columns, five lines: "$ echo hi", "hi", "", "$ ls", "$".
const text = ["$ echo hi", "hi", "", "$ ls", "$"];
const extent: Extent = { cols: 10, lines: text.length, page: 2, lineLength: (row) => text[row]?.length ?? 0 };

const press = (state: CopyState, keys: string[], shift = false) => {
  let s = state;
  for (const k of keys) {
    const out = copyKey(s, k, shift, extent);
    assert.equal(out.done, null, k);
    s = out.state;
  }
  return s;
};

test("the cursor moves by cell, line, page and to the ends, and never leaves the buffer", () => {
  const at = startCopy({ col: 1, row: 4 }, extent);
  const cases: [string[], { col: number; row: number }][] = [
    [["ArrowUp"], { col: 1, row: 3 }],
    [["k", "k", "k", "k", "k", "k"], { col: 1, row: 0 }],
    [["ArrowDown"], { col: 1, row: 4 }],
    [["ArrowLeft", "h", "h"], { col: 0, row: 4 }],
    [["ArrowRight", "l", "l", "l", "l", "l", "l", "l", "l", "l", "l"], { col: 9, row: 4 }],
    [["PageUp"], { col: 1, row: 2 }],
    [["PageUp", "PageUp", "PageUp"], { col: 1, row: 0 }],
    [["g", "End"], { col: 8, row: 0 }],
    [["g", "$", "0"], { col: 0, row: 0 }],
    [["k", "k", "End"], { col: 0, row: 2 }], // an empty line's end is its first cell
    [["g", "G"], { col: 0, row: 4 }],
    [["x", "Tab"], { col: 1, row: 4 }],
  ];
  for (const [keys, want] of cases) assert.deepEqual(press(at, keys).cursor, want, keys.join(" "));
  // A cursor that starts past the buffer (the emulator's cursor after the last column) is placed inside.
  assert.deepEqual(startCopy({ col: 10, row: 7 }, extent).cursor, { col: 9, row: 4 });
});

test("a selection runs from where it started to the cursor, either way round, across lines", () => {
  const start = startCopy({ col: 2, row: 0 }, extent);
  // "echo hi" on the first line: v at "e", then to the end of the text.
  const word = press(start, ["v", "End"]);
  assert.deepEqual(selectionOf(word, 10), { col: 2, row: 0, length: 7 });
  // Backwards from the second line to the first: the same cells as forwards.
  const back = press(startCopy({ col: 1, row: 1 }, extent), ["v", "ArrowUp", "0"]);
  assert.deepEqual(selectionOf(back, 10), { col: 0, row: 0, length: 12 });
  // Whole lines, whatever the columns.
  const lines = press(start, ["V", "j", "j", "h"]);
  assert.deepEqual(selectionOf(lines, 10), { col: 0, row: 0, length: 30 });
  // v again drops the selection; V turns a character selection into lines from the same start.
  assert.equal(press(word, ["v"]).anchor, null);
  assert.deepEqual(selectionOf(press(word, ["V"]), 10), { col: 0, row: 0, length: 10 });
  // Shift with an arrow starts a selection at the cursor; without Shift, movement keeps none.
  const shifted = press(start, ["ArrowRight", "ArrowRight"], true);
  assert.deepEqual(selectionOf(shifted, 10), { col: 2, row: 0, length: 3 });
  assert.equal(press(start, ["ArrowRight"]).anchor, null);
});

test("without a selection the cursor shows as one cell and copying takes its line", () => {
  const at = startCopy({ col: 3, row: 3 }, extent);
  assert.deepEqual(selectionOf(at, 10), { col: 3, row: 3, length: 1 });
  assert.deepEqual(copiedRange(at, 10), { col: 0, row: 3, length: 10 });
  const sel = press(at, ["v", "l"]);
  assert.deepEqual(copiedRange(sel, 10), selectionOf(sel, 10));
});

test("Enter and y copy, Escape and q leave, and neither moves anything", () => {
  const at = press(startCopy({ col: 0, row: 1 }, extent), ["v", "l"]);
  for (const [key, done] of [["Enter", "copy"], ["y", "copy"], ["Escape", "exit"], ["q", "exit"]] as const) {
    const out = copyKey(at, key, false, extent);
    assert.equal(out.done, done, key);
    assert.deepEqual(out.state, at, key);
  }
});
