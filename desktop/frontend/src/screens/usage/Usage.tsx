// Usage: tokens and cost per day as a chart and a table, per session and per model, for a
// chosen span, one agent or all, this computer or all machines.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call, errorText } from "../../api/client";
import type { InsightsRange } from "../../api/records";
import { refreshTick } from "../../stores/refresh";
import { BarChart } from "../../components/BarChart";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { ProgressBar, Skeleton } from "../../components/Loading";
import { RelTime } from "../../components/RelTime";
import { ScreenHeader } from "../../components/ScreenHeader";
import { ScrollBox } from "../../components/ScrollBox";
import { Section } from "../../components/Section";
import { Segmented } from "../../components/Segmented";
import { Switch } from "../../components/Switch";
import { formatCost, formatDay, formatInt, formatMinutes, formatTokens, projectName } from "../../lib/format";
import { providerName } from "../../lib/quota";
import { prefs } from "../../stores/prefs";
import { toast } from "../../stores/toasts";
import { agyTitles, loadAgyTitles, progress, progressShare, report, type ReportArgs } from "../../stores/insights";
import { RangePicker } from "./RangePicker";
import { dailyCsv, dailySeries, summaryFigures } from "./series";

const SESSIONS_SHOWN = 25;

export function Usage() {
  const range = prefs.usageRange.value;
  const setRange = (r: InsightsRange) => { prefs.usageRange.value = r; };
  const fleetOn = prefs.usageFleet.value;
  const setFleetOn = (on: boolean) => { prefs.usageFleet.value = on; };
  const provider = prefs.usageAgent.value;
  const setProvider = (p: string) => { prefs.usageAgent.value = p; };
  const metric = prefs.usageMetric.value;
  const setMetric = (m: "cost" | "tokens") => { prefs.usageMetric.value = m; };
  const [allSessions, setAllSessions] = useState(false);
  // Show all takes its button away: the focus goes on to the first row it brought, where the
  // reading left off, before the page would hand it to whatever control comes first around it.
  const sessionRows = useRef<HTMLTableSectionElement>(null);
  const shownMore = useRef(false);
  const showAll = () => {
    shownMore.current = true;
    setAllSessions(true);
  };
  useLayoutEffect(() => {
    if (!shownMore.current) return;
    shownMore.current = false;
    sessionRows.current?.rows[SESSIONS_SHOWN]?.querySelector<HTMLElement>("th")?.focus();
  }, [allSessions]);
  const args: ReportArgs = { range, fleet: fleetOn ? "cached" : "off" };
  const r = report(args);
  const tick = refreshTick.value;
  useEffect(() => { if (tick) report(args, true); }, [tick]);
  const s = r.state.value;
  const d = s.data;
  useEffect(() => {
    const ids = d?.sessions.filter((x) => x.provider === "antigravity").map((x) => x.id) ?? [];
    if (ids.length) void loadAgyTitles(ids);
  }, [d]);

  const providers = d ? d.byProvider.map((b) => b.key) : [];
  const chosen = provider !== "all" && providers.includes(provider) ? provider : null;
  const days = d ? dailySeries(d, chosen) : [];
  const showCost = metric === "cost" && !chosen;
  const sessions = d ? d.sessions.filter((x) => !chosen || x.provider === chosen) : [];
  const figures = d ? summaryFigures(d, chosen) : null;
  const titles = agyTitles.value;
  const [exportError, setExportError] = useState<string | null>(null);
  // Writes the report as shown into Downloads: the per-day table as CSV, or the whole report.
  const save = async (kind: "csv" | "json") => {
    if (!d) return;
    setExportError(null);
    const name = `usage-${d.since || "start"}-${d.until || "today"}${chosen ? "-" + chosen : ""}.${kind}`;
    const text = kind === "csv" ? dailyCsv(days, chosen) : JSON.stringify(d, null, 2) + "\n";
    try {
      toast(`Saved ${await call("save_download", { name, text })}`);
    } catch (e) {
      setExportError(errorText(e));
    }
  };

  return (
    <div class="screen" data-testid="usage">
      <ScreenHeader title="Usage" busy={s.loading} onRefresh={() => report(args, true)}>
        <Button disabled={!d} onClick={() => save("csv")}>Export CSV</Button>
        <Button disabled={!d} onClick={() => save("json")}>Export JSON</Button>
      </ScreenHeader>
      {exportError ? <ErrorRow error={exportError} /> : null}
      <div class="toolbar">
        <RangePicker value={range} onChange={setRange} />
        {providers.length > 1 ? (
          <Segmented label="Agent" value={chosen ?? "all"} onChange={setProvider}
            options={[{ value: "all", label: "All agents" }, ...providers.map((p) => ({ value: p, label: providerName(p) }))]} />
        ) : null}
      </div>
      <Switch label="Include paired machines" description="Adds the usage your paired machines last reported."
              checked={fleetOn} onChange={setFleetOn} />
      {s.loading ? <ProgressBar value={progressShare(progress.value)} label="Reading agent logs" /> : null}
      {s.error ? <ErrorRow error={s.error} onRetry={() => report(args, true)} /> : null}
      {!d && !s.error ? <Skeleton rows={6} /> : null}
      {d && d.totals.requests === 0 ? (
        <EmptyState level={2} icon="usage" title="No usage in this period">
          Quillmore reads the logs Claude Code and Codex keep on this computer. Run an agent, or pick a longer period.
        </EmptyState>
      ) : null}
      {d && d.totals.requests > 0 ? (
        <>
          <dl class="stats" data-testid="figures">
            <div><dt>Cost</dt><dd>{formatCost(figures!.cost)}</dd></div>
            <div><dt>Tokens</dt><dd>{formatTokens(figures!.tokens)}</dd></div>
            <div><dt>Sessions</dt><dd>{formatInt(figures!.sessions)}</dd>
              <dd class="stat-hint">with at least one request</dd></div>
            <div><dt>Requests</dt><dd>{formatInt(figures!.requests)}</dd></div>
          </dl>
          {d.totals.unpricedModels.length ? (
            <p class="note" data-testid="unpriced">Not priced, counted as $0: {d.totals.unpricedModels.join(", ")}</p>
          ) : null}
          <Section title="Per day" actions={chosen ? null : (
            <Segmented label="Chart shows" value={metric} onChange={setMetric}
              options={[{ value: "cost", label: "Cost" }, { value: "tokens", label: "Tokens" }]} />
          )}>
            <BarChart label={showCost ? "Cost per day" : "Tokens per day"}
              series={showCost ? undefined : chosen ? [providerName(chosen)] : providers.map(providerName)}
              bars={days.map((x) => ({
                key: x.key, label: formatDay(x.key).replace(/^\w+, /, ""),
                parts: showCost ? [{ value: x.cost, series: 0 }]
                  : chosen ? [{ value: x.tokens, series: 0 }]
                  : providers.map((p, i) => ({ value: x.byProvider[p] ?? 0, series: i })),
                title: `${formatDay(x.key)}: ${showCost ? formatCost(x.cost) : formatTokens(x.tokens) + " tokens"}`,
              }))} />
            <ScrollBox class="table-scroll" label="Usage per day">
              <table class="data-table" data-testid="days">
                <thead><tr><th scope="col">Day</th><th scope="col" class="num">Input</th><th scope="col" class="num">Output</th>
                  <th scope="col" class="num">Cache write</th><th scope="col" class="num">Cache read</th>
                  <th scope="col" class="num">Total</th><th scope="col" class="num">Cost</th></tr></thead>
                <tbody>
                  {[...days].reverse().filter((x) => x.bucket && x.tokens > 0).map((x) => (
                    <tr key={x.key}>
                      <th scope="row">{formatDay(x.key)}</th>
                      <td class="num">{chosen ? "—" : formatTokens(x.bucket!.inputTokens)}</td>
                      <td class="num">{chosen ? "—" : formatTokens(x.bucket!.outputTokens)}</td>
                      <td class="num">{chosen ? "—" : formatTokens(x.bucket!.cacheCreationTokens)}</td>
                      <td class="num">{chosen ? "—" : formatTokens(x.bucket!.cacheReadTokens)}</td>
                      <td class="num">{formatTokens(x.tokens)}</td>
                      <td class="num">{chosen ? "—" : formatCost(x.cost)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </ScrollBox>
          </Section>
          <Section title="Sessions" subtitle={`${formatInt(sessions.length)} in this period`}>
            <ScrollBox class="table-scroll" label="Sessions">
              <table class="data-table" data-testid="sessions">
                <thead><tr><th scope="col">Session</th><th scope="col">Agent</th><th scope="col">Started</th>
                  <th scope="col" class="num">Length</th><th scope="col" class="num">Tokens</th><th scope="col" class="num">Cost</th></tr></thead>
                <tbody ref={sessionRows}>
                  {(allSessions ? sessions : sessions.slice(0, SESSIONS_SHOWN)).map((x, i) => {
                    const title = titles[x.id] ?? x.title ?? x.id;
                    const project = projectName(x.project);
                    return (
                      <tr key={x.provider + x.id}>
                        <th scope="row" tabIndex={i === SESSIONS_SHOWN ? -1 : undefined}>
                          <span class="cell-title" title={x.id}>
                            {title}
                          </span>
                          {/* A title made of the project and the start already names it. */}
                          {title.startsWith(project) ? null : <span class="cell-sub">{project}</span>}</th>
                        <td>{providerName(x.provider)}</td>
                        <td><RelTime ms={x.startMs} /></td>
                        <td class="num">{formatMinutes(x.durationMin)}</td>
                        <td class="num">{formatTokens(x.totalTokens)}</td>
                        <td class="num">{formatCost(x.cost)}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </ScrollBox>
            {sessions.length > SESSIONS_SHOWN && !allSessions ? (
              <Button variant="flat" onClick={showAll}>
                Show all {formatInt(sessions.length)} sessions
              </Button>
            ) : null}
          </Section>
          <Section title="Models">
            <table class="data-table" data-testid="models">
              <thead><tr><th scope="col">Model</th><th scope="col" class="num">Requests</th><th scope="col" class="num">Tokens</th><th scope="col" class="num">Cost</th></tr></thead>
              <tbody>
                {d.byModel.filter((m) => !chosen || (m.providers[chosen] ?? 0) > 0).map((m) => (
                  <tr key={m.key}><th scope="row" class="mono">{m.key}</th><td class="num">{formatInt(m.requests)}</td>
                    <td class="num">{formatTokens(m.totalTokens)}</td>
                    <td class="num">{d.totals.unpricedModels.includes(m.key) ? "not priced" : formatCost(m.cost)}</td></tr>
                ))}
              </tbody>
            </table>
          </Section>
        </>
      ) : null}
    </div>
  );
}
