// Insights: when and how the agents worked. A weekday-by-hour heatmap, the 5-hour blocks with
// the burn rate of the running one, work patterns and behaviours, totals per agent, and the
// user's own active time next to the agents'.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import type { InsightsRange } from "../../api/records";
import { refreshTick } from "../../stores/refresh";
import { BarChart } from "../../components/BarChart";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { Heatmap } from "../../components/Heatmap";
import { ProgressBar, Skeleton } from "../../components/Loading";
import { RelTime } from "../../components/RelTime";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { Segmented } from "../../components/Segmented";
import { formatCost, formatDay, formatInt, formatMinutes, formatTokens, projectName } from "../../lib/format";
import { providerName } from "../../lib/quota";
import { prefs } from "../../stores/prefs";
import { progress, progressShare, report, type FleetMode, type ReportArgs } from "../../stores/insights";
import { now } from "../../stores/now";
import { RangePicker } from "../usage/RangePicker";

const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

function hoursText(h: number): string {
  return formatMinutes(h * 60);
}

// The user's own active minutes per day, from the activity the application recorded.
function activeByDay(activity: Record<string, number[]>): Map<string, number> {
  const out = new Map<string, number>();
  for (const [hour, values] of Object.entries(activity)) {
    const day = new Date(Number(hour) * 3_600_000).toISOString().slice(0, 10);
    out.set(day, (out.get(day) ?? 0) + (values[0] ?? 0));
  }
  return out;
}

export function Insights() {
  const range = prefs.insightsRange.value;
  const setRange = (r: InsightsRange) => { prefs.insightsRange.value = r; };
  const fleet = prefs.insightsFleet.value;
  const setFleet = (f: FleetMode) => { prefs.insightsFleet.value = f; };
  // "Ask them now" takes its note away: the focus goes to the choice it made, checked now among
  // the machines' choices, not to whatever control comes first around the note.
  const toolbar = useRef<HTMLDivElement>(null);
  const askedNow = useRef(false);
  useLayoutEffect(() => {
    if (!askedNow.current) return;
    askedNow.current = false;
    toolbar.current?.querySelector<HTMLElement>("[role=radiogroup][aria-label=Machines] [data-value=fresh]")?.focus();
  }, [fleet]);
  const askNow = () => {
    askedNow.current = true;
    setFleet("fresh");
  };
  const args: ReportArgs = { range, fleet };
  const r = report(args);
  const tick = refreshTick.value;
  useEffect(() => { if (tick) report(args, true); }, [tick]);
  const s = r.state.value;
  const d = s.data;
  const p = d?.patterns;
  const mine = d ? activeByDay(d.activity) : new Map<string, number>();
  const blocks = d ? [...d.blocks].sort((a, b) => b.startMs - a.startMs).slice(0, 8) : [];
  return (
    <div class="screen" data-testid="insights">
      <ScreenHeader title="Insights" busy={s.loading} onRefresh={() => report(args, true)} />
      <div class="toolbar" ref={toolbar}>
        <RangePicker value={range} onChange={setRange} />
        <Segmented label="Machines" value={fleet} onChange={setFleet} options={[
          { value: "off", label: "This computer" }, { value: "cached", label: "All, last known" }, { value: "fresh", label: "All, ask now" },
        ]} />
      </div>
      {s.loading ? <ProgressBar value={progressShare(progress.value)} label="Reading agent histories" /> : null}
      {s.error ? <ErrorRow error={s.error} onRetry={() => report(args, true)} /> : null}
      {!d && !s.error ? <Skeleton rows={8} /> : null}
      {d && p && p.sessions === 0 && d.totals.requests === 0 ? (
        <EmptyState level={2} icon="insights" title="Nothing to look at yet">
          Insights come from the histories Claude Code, Codex, Cursor and Antigravity keep. Work with an agent for a while and come back.
        </EmptyState>
      ) : null}
      {d && p && (p.sessions > 0 || d.totals.requests > 0) ? (
        <>
          {d.fleetPending && fleet !== "fresh" ? (
            <p class="note">
              Some machines have not reported lately.{" "}
              <Button variant="flat" onClick={askNow}>
                Ask them now
              </Button>
            </p>
          ) : null}
          <dl class="stats">
            <div><dt>Active days</dt><dd>{formatInt(p.activeDays)}</dd></div>
            <div><dt>Active time</dt><dd>{hoursText(p.activeHours)}</dd></div>
            <div><dt>Sessions</dt><dd>{formatInt(p.sessions)}</dd>
              <dd class="stat-hint">with a prompt you wrote, sub-agents left out</dd></div>
            <div><dt>Longest streak</dt><dd>{p.longestStreak === 1 ? "1 day" : `${formatInt(p.longestStreak)} days`}</dd></div>
          </dl>
          <Section title="When the agents work" subtitle={`Requests by weekday and hour, ${d.timezone}`}>
            <Heatmap label="Requests by weekday and hour" cells={d.heatmap.map((row) => row.map((c) => c.requests))}
              describe={(day, hour, v) => `${day} ${String(hour).padStart(2, "0")}:00: ${formatInt(v)} requests`} />
          </Section>
          <Section title="5-hour blocks" subtitle="Usage limits count in 5-hour blocks from the first request">
            {d.burn.length ? (
              <div class="burns">{d.burn.map((b) => (
                <div class="burn" key={b.provider}>
                  <span class="row-title">{providerName(b.provider)} block running</span>
                  <span>{formatTokens(b.tokensPerMinute)} tokens/min · {formatCost(b.costPerHour)}/h</span>
                  <span class="dim">{formatMinutes(b.remainingMinutes)} left; at this pace {formatTokens(b.projectedTokens)} tokens, {formatCost(b.projectedCost)}</span>
                </div>))}</div>
            ) : null}
            <table class="data-table" data-testid="blocks">
              <thead><tr><th scope="col">Started</th><th scope="col">Agent</th><th scope="col" class="num">Requests</th>
                <th scope="col" class="num">Tokens</th><th scope="col" class="num">Cost</th></tr></thead>
              <tbody>{blocks.map((b) => (
                <tr key={b.provider + b.startMs}><th scope="row"><RelTime ms={b.startMs} />{b.active && b.endMs > now.value ? <span class="pill pill-accent">Now</span> : null}</th>
                  <td>{providerName(b.provider)}</td><td class="num">{formatInt(b.requests)}</td>
                  <td class="num">{formatTokens(b.totalTokens)}</td><td class="num">{formatCost(b.cost)}</td></tr>))}</tbody>
            </table>
          </Section>
          <Section title="Work patterns">
            <div class="split">
              <div>
                <h3 class="sub-title">By hour of day</h3>
                <BarChart
                  label="Prompts by hour of day"
                  height={80}
                  bars={p.hours.map((v, h) => ({
                    key: String(h),
                    label: h % 6 === 0 ? String(h) : "",
                    parts: [{ value: v, series: 0 }],
                    title: `${h}:00: ${formatInt(v)} prompts`,
                  }))}
                />
              </div>
              <div>
                <h3 class="sub-title">By weekday</h3>
                <BarChart
                  label="Prompts by weekday"
                  height={80}
                  bars={p.weekdays.map((v, i) => ({
                    key: String(i),
                    label: WEEKDAYS[i]!,
                    parts: [{ value: v, series: 0 }],
                    title: `${WEEKDAYS[i]}: ${formatInt(v)} prompts`,
                  }))}
                />
              </div>
            </div>
            <dl class="facts">
              <div><dt>Prompts</dt><dd>{formatInt(p.prompts)}</dd></div>
              <div><dt>Interruptions</dt><dd>{formatInt(p.interrupts)}</dd></div>
              <div><dt>Tool calls</dt><dd>{formatInt(p.toolCalls)}</dd></div>
              <div><dt>Tool errors</dt><dd>{formatInt(p.toolErrors)}</dd></div>
              <div><dt>Edits</dt><dd>{formatInt(p.edits)}</dd></div>
              <div><dt>Files touched</dt><dd>{formatInt(p.filesTouched)}</dd></div>
              <div><dt>Project switches a day</dt><dd>{p.switchesPerDay.toFixed(1)}</dd></div>
              <div><dt>Deep-focus days</dt><dd>{formatInt(p.hyperfocusDays.length)}</dd></div>
            </dl>
          </Section>
          <Section title="Per day" subtitle="The agents' active time next to yours">
            <table class="data-table" data-testid="pattern-days">
              <thead><tr><th scope="col">Day</th><th scope="col" class="num">Agents active</th><th scope="col" class="num">You active</th>
                <th scope="col" class="num">Sessions</th><th scope="col" class="num">Prompts</th><th scope="col" class="num">Projects</th></tr></thead>
              <tbody>{[...p.days].reverse().map((x) => (
                <tr key={x.date}><th scope="row">{formatDay(x.date)}</th><td class="num">{hoursText(x.activeHours)}</td>
                  <td class="num">{mine.has(x.date) ? formatMinutes(mine.get(x.date)!) : "—"}</td>
                  <td class="num">{formatInt(x.sessions)}</td><td class="num">{formatInt(x.prompts)}</td><td class="num">{formatInt(x.projects)}</td></tr>))}</tbody>
            </table>
          </Section>
          <Section title="Projects">
            <table class="data-table">
              <thead><tr><th scope="col">Project</th><th scope="col" class="num">Sessions</th><th scope="col" class="num">Active days</th>
                <th scope="col" class="num">Time</th><th scope="col">Last worked</th></tr></thead>
              <tbody>{p.projects.map((x) => (
                <tr key={x.project}><th scope="row" title={x.project}>{projectName(x.project)}{x.dormant ? <span class="pill">Dormant</span> : null}</th>
                  <td class="num">{formatInt(x.sessions)}</td><td class="num">{formatInt(x.activeDays)}</td><td class="num">{hoursText(x.hours)}</td>
                  <td>{formatDay(x.lastDay)}</td></tr>))}</tbody>
            </table>
          </Section>
          <Section title="Per agent">
            <table class="data-table" data-testid="per-agent">
              <thead><tr><th scope="col">Agent</th><th scope="col" class="num">Requests</th><th scope="col" class="num">Tokens</th><th scope="col" class="num">Cost</th></tr></thead>
              <tbody>{d.byProvider.map((b) => (
                <tr key={b.key}><th scope="row">{providerName(b.key)}</th><td class="num">{formatInt(b.requests)}</td>
                  <td class="num">{formatTokens(b.totalTokens)}</td><td class="num">{formatCost(b.cost)}</td></tr>))}
                {d.cursor.monthUsd !== null ? (
                  <tr><th scope="row">Cursor (this month)</th><td class="num">—</td><td class="num">—</td><td class="num">{formatCost(d.cursor.monthUsd)}</td></tr>
                ) : null}</tbody>
            </table>
          </Section>
          {d.machines.length > 1 ? (
            <Section title="Machines">
              <table class="data-table">
                <thead><tr><th scope="col">Machine</th><th scope="col">State</th><th scope="col" class="num">Sessions</th><th scope="col" class="num">Tokens</th></tr></thead>
                <tbody>{d.machines.map((m) => (
                  <tr key={m.key}><th scope="row">{m.label}</th><td>{m.status === "ok" ? "Up to date" : m.status}</td>
                    <td class="num">{formatInt(m.sessions)}</td><td class="num">{formatTokens(m.totalTokens)}</td></tr>))}</tbody>
              </table>
            </Section>
          ) : null}
        </>
      ) : null}
    </div>
  );
}
