import assert from "node:assert/strict";
import { test } from "node:test";
import { dailyCsv, dailySeries, summaryFigures } from "./series";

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

test("the summary follows the agent filter", () => {
  const claude = { ...bucket("claude", 10, 0), cost: 4, requests: 3 };
  const codex = { ...bucket("codex", 0, 6), cost: 2, requests: 2 };
  const session = (provider: string) => ({ provider }) as never;
  const report = {
    totals: { ...bucket("", 10, 6), cost: 6, requests: 5, sessions: 3, unpricedModels: [] },
    byProvider: [claude, codex],
    sessions: [session("claude"), session("codex"), session("claude")],
  };
  const cases: [string | null, { cost: number; tokens: number; sessions: number; requests: number }][] = [
    [null, { cost: 6, tokens: 16, sessions: 3, requests: 5 }],
    ["claude", { cost: 4, tokens: 10, sessions: 2, requests: 3 }],
    ["codex", { cost: 2, tokens: 6, sessions: 1, requests: 2 }],
    ["cursor", { cost: 0, tokens: 0, sessions: 0, requests: 0 }],
  ];
  for (const [provider, want] of cases) assert.deepEqual(summaryFigures(report, provider), want, String(provider));
});

test("the CSV holds the active days, every column for all agents and the tokens for one", () => {
  const report = { since: "2026-02-27", until: "2026-02-28", daily: [{ ...bucket("2026-02-28", 10, 5), inputTokens: 3, cacheReadTokens: 12 }] };
  const cases: [string | null, string][] = [
    [null, "day,input_tokens,output_tokens,cache_write_tokens,cache_read_tokens,total_tokens,cost_usd\n2026-02-28,3,0,0,12,15,0.0150\n"],
    ["codex", "day,agent,total_tokens\n2026-02-28,codex,5\n"],
  ];
  for (const [provider, csv] of cases) assert.equal(dailyCsv(dailySeries(report, provider), provider), csv, String(provider));
});
