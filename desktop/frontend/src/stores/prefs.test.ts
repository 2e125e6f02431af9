import assert from "node:assert/strict";
import { test } from "node:test";
import { restoreRange } from "./prefs";

test("a stored span comes back only when it is one", () => {
  const cases: [string, unknown, unknown][] = [
    ["days", { kind: "days", days: 90 }, { kind: "days", days: 90 }],
    ["all", { kind: "all", extra: 1 }, { kind: "all" }],
    ["dates", { kind: "custom", since: "2026-01-01", until: "2026-02-01" }, { kind: "custom", since: "2026-01-01", until: "2026-02-01" }],
    ["no days", { kind: "days" }, undefined],
    ["days not a whole number", { kind: "days", days: 1.5 }, undefined],
    ["days below one", { kind: "days", days: 0 }, undefined],
    ["days as text", { kind: "days", days: "30" }, undefined],
    ["a date that is not one", { kind: "custom", since: "yesterday", until: "2026-02-01" }, undefined],
    ["an unknown kind", { kind: "week" }, undefined],
    ["null", null, undefined],
    ["a word", "all", undefined],
  ];
  for (const [name, stored, want] of cases) assert.deepEqual(restoreRange(stored), want, name);
});
