import assert from "node:assert/strict";
import { test } from "node:test";
import { formatCost, formatMinutes, formatRelative, formatTokens, projectName } from "./format";

test("token counts keep three significant figures with their unit", () => {
  const cases: [number, string][] = [
    [0, "0"], [812, "812"], [999, "999"], [1000, "1K"], [54_710, "54.7K"], [543_644, "544K"],
    [14_533_305, "14.5M"], [1_200_000_000, "1.2B"],
  ];
  for (const [n, want] of cases) assert.equal(formatTokens(n), want, String(n));
});

test("costs show cents, the tiny and the unknown", () => {
  const cases: [number | null, string][] = [
    [22.7933903, "$22.79"], [0, "$0.00"], [0.004, "<$0.01"], [null, "—"], [Number.NaN, "—"], [1234.5, "$1,234.50"],
  ];
  for (const [n, want] of cases) assert.equal(formatCost(n), want, String(n));
});

test("durations read in the largest units that matter", () => {
  const cases: [number, string][] = [
    [0.2, "< 1 min"], [1, "1 min"], [59.6, "1 h"], [130, "2 h 10 min"], [120, "2 h"], [1500, "1 d 1 h"], [2880, "2 d"],
  ];
  for (const [m, want] of cases) assert.equal(formatMinutes(m), want, String(m));
});

test("relative times point the right way", () => {
  const now = 1_800_000_000_000;
  assert.equal(formatRelative(now + 130 * 60000, now), "in 2 h 10 min");
  assert.equal(formatRelative(now - 5 * 60000, now), "5 min ago");
  assert.equal(formatRelative(now + 20_000, now), "just now");
});

test("projects are named by their last folder", () => {
  assert.equal(projectName("/home/dev/src/quillmore"), "quillmore");
  assert.equal(projectName("/home/dev/src/quillmore/"), "quillmore");
  assert.equal(projectName(""), "");
});
