import assert from "node:assert/strict";
import { test } from "node:test";
import { rovingTarget } from "./useRoving";

test("the arrow keys walk a chart's items and stop at its ends", () => {
  // [name, key, from, count, columns, want]
  const cases: [string, string, number, number, number, number | null][] = [
    ["right to the next bar", "ArrowRight", 3, 90, 90, 4],
    ["left to the previous bar", "ArrowLeft", 3, 90, 90, 2],
    ["right at the last bar stays", "ArrowRight", 89, 90, 90, 89],
    ["left at the first bar stays", "ArrowLeft", 0, 90, 90, 0],
    ["home to the first bar", "Home", 40, 90, 90, 0],
    ["end to the last bar", "End", 40, 90, 90, 89],
    ["up and down leave a row of bars alone", "ArrowDown", 5, 90, 90, null],
    ["a key that does not move", "Enter", 5, 90, 90, null],
    ["down a day in the grid", "ArrowDown", 5, 168, 24, 29],
    ["up a day in the grid", "ArrowUp", 29, 168, 24, 5],
    ["down from the last day stays", "ArrowDown", 160, 168, 24, 160],
    ["up from the first day stays", "ArrowUp", 5, 168, 24, 5],
    ["right runs on into the next day", "ArrowRight", 23, 168, 24, 24],
    ["home to the day's first hour", "Home", 30, 168, 24, 24],
    ["end to the day's last hour", "End", 30, 168, 24, 47],
    ["a chart with one bar", "ArrowRight", 0, 1, 1, 0],
  ];
  for (const [name, key, from, count, columns, want] of cases)
    assert.equal(rovingTarget(key, from, count, columns), want, name);
});
