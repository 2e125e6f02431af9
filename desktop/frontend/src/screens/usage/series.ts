// The per-day series of a report: every day of its span present (days without activity as zero),
// optionally only one provider's tokens; the summary figures of the report or of one provider; and
// the per-day table as CSV.
import type { Bucket, Insights } from "../../api/records";


export interface Day {
  key: string;
  cost: number;
  tokens: number;
  byProvider: Record<string, number>;
  bucket: Bucket | null;
}

function addDays(day: string, n: number): string {
  const d = new Date(Date.parse(day + "T00:00:00Z") + n * 86_400_000);
  return d.toISOString().slice(0, 10);
}

export function dailySeries(report: Pick<Insights, "daily" | "since" | "until">, provider: string | null): Day[] {
  const byKey = new Map(report.daily.map((b) => [b.key, b]));
  const first = report.since || report.daily[0]?.key;
  const last = report.until || report.daily[report.daily.length - 1]?.key;
  if (!first || !last) return [];
  const out: Day[] = [];
  for (let day = first, i = 0; day <= last && i < 4000; day = addDays(day, 1), i++) {
    const b = byKey.get(day) ?? null;
    const tokens = b ? (provider ? b.providers[provider] ?? 0 : b.totalTokens) : 0;
    out.push({ key: day, cost: b && !provider ? b.cost : 0, tokens, byProvider: b?.providers ?? {}, bucket: b });
  }
  return out;
}

export interface Figures {
  cost: number;
  tokens: number;
  sessions: number;
  requests: number;
}

// The summary cards: the whole report's totals, or one provider's bucket and session rows, so the
// cards say what `quillmore usage --provider` says for the same span.
export function summaryFigures(report: Pick<Insights, "totals" | "byProvider" | "sessions">, provider: string | null): Figures {
  if (!provider) {
    const t = report.totals;
    return { cost: t.cost, tokens: t.totalTokens, sessions: t.sessions, requests: t.requests };
  }
  const b = report.byProvider.find((x) => x.key === provider);
  return {
    cost: b?.cost ?? 0,
    tokens: b?.totalTokens ?? 0,
    sessions: report.sessions.filter((x) => x.provider === provider).length,
    requests: b?.requests ?? 0,
  };
}

// The per-day rows the table shows (active days, oldest first) as CSV: every token kind and the
// cost for all agents, the tokens alone for one agent.
export function dailyCsv(days: Day[], provider: string | null): string {
  const active = days.filter((d) => d.bucket && d.tokens > 0);
  const lines = provider
    ? ["day,agent,total_tokens", ...active.map((d) => `${d.key},${provider},${d.tokens}`)]
    : ["day,input_tokens,output_tokens,cache_write_tokens,cache_read_tokens,total_tokens,cost_usd",
       ...active.map((d) => {
         const b = d.bucket!;
         return [d.key, b.inputTokens, b.outputTokens, b.cacheCreationTokens, b.cacheReadTokens, d.tokens, d.cost.toFixed(4)].join(",");
       })];
  return lines.join("\n") + "\n";
}
