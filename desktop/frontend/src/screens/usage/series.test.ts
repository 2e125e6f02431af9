import assert from "node:assert/strict";
import { test } from "node:test";
import { dailySeries } from "./series";

const bucket = (key: string, claude: number, codex: number) => ({
  key, inputTokens: 0, outputTokens: 0, cacheCreationTokens: 0, cacheReadTokens: 0,
  totalTokens: claude + codex, cost: (claude + codex) / 1000, requests: 1, providers: { claude, codex },
});

test("every day of the span is present, quiet days as zero", () => {
  const days = dailySeries({ since: "2026-02-27", until: "2026-03-02", daily: [bucket("2026-02-28", 10, 5), bucket("2026-03-02", 0, 7)] }, null);
  assert.deepEqual(days.map((d) => [d.key, d.tokens]), [["2026-02-27", 0], ["2026-02-28", 15], ["2026-03-01", 0], ["2026-03-02", 7]]);
});

test("one provider's series counts its tokens only and leaves cost out", () => {
  const days = dailySeries({ since: "2026-02-28", until: "2026-02-28", daily: [bucket("2026-02-28", 10, 5)] }, "codex");
  assert.equal(days[0]!.tokens, 5);
  assert.equal(days[0]!.cost, 0);
});
