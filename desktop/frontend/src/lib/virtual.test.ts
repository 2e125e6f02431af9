import assert from "node:assert/strict";
import { test } from "node:test";
import { rowWindow } from "./virtual";

test("the rows in view and a margin are drawn, never past either end", () => {
  const cases: [string, [number, number, number, number, number], { first: number; end: number }][] = [
    ["top of a long list", [10_000, 18, 0, 540, 30], { first: 0, end: 60 }],
    ["middle", [10_000, 18, 18_000, 540, 30], { first: 970, end: 1060 }],
    ["scrolled to the end", [10_000, 18, 179_460, 540, 30], { first: 9940, end: 10_000 }],
    ["scrolled past the end (elastic scroll)", [100, 18, 99_999, 540, 30], { first: 70, end: 100 }],
    ["negative scroll", [100, 18, -40, 540, 30], { first: 0, end: 60 }],
    ["short list", [5, 18, 0, 540, 30], { first: 0, end: 5 }],
    ["empty", [0, 18, 0, 540, 30], { first: 0, end: 0 }],
    ["not laid out yet draws a screenful", [10_000, 18, 0, 0, 0], { first: 0, end: 40 }],
  ];
  for (const [name, [count, h, top, view, margin], want] of cases)
    assert.deepEqual(rowWindow(count, h, top, view, margin), want, name);
});
