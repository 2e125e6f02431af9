import assert from "node:assert/strict";
import { test } from "node:test";
import { meterTone, quotaFailure, stateView, windowName } from "./quota";

test("meters turn amber and red near the limit", () => {
  const cases: [number | null, string][] = [[62, "ok"], [25, "ok"], [24.9, "warn"], [10, "warn"], [9.99, "error"], [0, "error"], [null, "neutral"]];
  for (const [left, tone] of cases) assert.equal(meterTone(left), tone, String(left));
});

test("window labels read as people name them", () => {
  assert.equal(windowName("5-hour"), "5-hour");
  assert.equal(windowName("7-day"), "Weekly");
  assert.equal(windowName("monthly"), "Monthly");
  assert.equal(windowName("opus"), "Opus");
});

test("an error state carries its reason unchanged", () => {
  const v = stateView({ kind: "error", reason: "Codex ChatGPT login unavailable" });
  assert.equal(v.tone, "error");
  assert.equal(v.detail, "Codex ChatGPT login unavailable");
  assert.equal(stateView({ kind: "stale", age_secs: 600 }).label, "Updated 10 min ago");
  assert.equal(stateView({ kind: "not_set_up", hint: "run codex login" }).detail, "run codex login");
});

test("a failed quota command says what failed, and a storage failure what to check", () => {
  const text = "quota cache: cannot create /home/u/.local/share/vossaline: Not a directory";
  assert.equal(quotaFailure("storage_failed", text),
    `The quota figures could not be kept: ${text}. Check that Quillmore's data folder can be written, then try again.`);
  assert.equal(quotaFailure("error", text), `The quota figures could not be read: ${text}`);
  assert.equal(quotaFailure(undefined, "storage_failed"), "The quota figures could not be read: storage_failed");
});
