import assert from "node:assert/strict";
import { test } from "node:test";
import { formatAbsolute, formatCost, formatDay, formatInt, formatMinutes, formatRelative, formatTokens, projectName, shownPath } from "./format";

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

test("whole numbers and costs read as US English figures, rounded as written", () => {
  // The US English formats of Intl are the reference: grouping, halves away from zero, and the
  // written form's halves of a cent (1.005 rounds up although its binary value lies below).
  const whole = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
  const cents = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const values = [0, 0.4, 0.5, 1.5, 2.5, -2.5, -0.4, 7, 999.5, 1234.5, 65_536, 1_000_000, 123_456_789.49,
    1.005, 1.015, 2.675, 1234.565, 0.125, 0.005, 19.999, -3.14159, -0.004, 1_000_000_000.125];
  for (const n of values) {
    assert.equal(formatInt(n), whole.format(n).replace(/^-0$/, "0"), `formatInt(${n})`);
    if (n >= 0.005 || n <= 0) assert.equal(formatCost(n), "$" + cents.format(n).replace(/^-0\.00$/, "0.00"), `formatCost(${n})`);
  }
});

test("days and times read as US English dates", () => {
  const cases: [string, string][] = [
    ["2025-12-11", "Thu, Dec 11"], ["2024-02-29", "Thu, Feb 29"], ["2026-01-01", "Thu, Jan 1"], ["soon", "soon"],
  ];
  for (const [day, want] of cases) assert.equal(formatDay(day), want, day);
  const times: [Date, string][] = [
    [new Date(2025, 11, 14, 14, 30), "Sun, Dec 14, 02:30 PM"], [new Date(2025, 11, 14, 0, 5), "Sun, Dec 14, 12:05 AM"],
    [new Date(2025, 6, 4, 12, 0), "Fri, Jul 4, 12:00 PM"], [new Date(2025, 6, 4, 9, 59), "Fri, Jul 4, 09:59 AM"],
  ];
  for (const [t, want] of times) assert.equal(formatAbsolute(t.getTime()), want, t.toString());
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

test("a name's bytes that are not UTF-8 are shown as U+FFFD", () => {
  const cases: [string, string][] = [
    ["plain.txt", "plain.txt"], ["café", "café"], ["caf\u0000E9.txt", "caf\uFFFD.txt"], ["\u0000FF\u0000FE", "\uFFFD\uFFFD"],
  ];
  for (const [path, want] of cases) assert.equal(shownPath(path), want, JSON.stringify(path));
});
