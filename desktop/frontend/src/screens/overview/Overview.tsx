// The overview: the active accounts' quota, the last week's usage, and the agents that wait.
import { useEffect } from "preact/hooks";
import { refreshTick } from "../../stores/refresh";
import { Button } from "../../components/Button";
import { BarChart } from "../../components/BarChart";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { Skeleton } from "../../components/Loading";
import { QuotaCard } from "../../components/QuotaCard";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { agentName, statusText } from "../../lib/agents";
import { formatCost, formatDay, formatTokens, formatInt } from "../../lib/format";
import { activeAccounts, quotaFailure } from "../../lib/quota";
import { summary } from "../../stores/agents";
import { LAST_WEEK as WEEK, report } from "../../stores/insights";
import { navigate } from "../../stores/router";
import { quota } from "../../stores/quota";
import { dailySeries } from "../usage/series";
import { askOnVisit } from "./data";

export function Overview() {
  const tick = refreshTick.value;
  useEffect(() => askOnVisit(tick !== 0), [tick]);
  const q = quota.state.value;
  const week = report(WEEK).state.value;
  const s = summary.value;
  const active = q.data ? activeAccounts(q.data.accounts) : [];
  return (
    <div class="screen" data-testid="overview">
      <ScreenHeader title="Overview" />

      {s.needs.length ? (
        <Section title="Waiting for you">
          <ul class="rows">
            {s.needs.map((a) => (
              <li class="row" key={a.machineId + a.paneId}>
                <span class="dot tone-warn" aria-hidden="true" />
                <span class="row-text"><span class="row-title">{agentName(a.agent)}</span>
                  <span class="row-sub">{[a.workspace, a.title].filter(Boolean).join(" · ")}</span></span>
                <span class="state tone-warn">{statusText(a.status)}</span>
                <Button onClick={() => navigate("workspaces", { machine: a.machineId, pane: a.paneId })}>Open</Button>
              </li>
            ))}
          </ul>
        </Section>
      ) : null}

      <Section title="Quota" id="overview-quota" actions={<Button variant="flat" onClick={() => navigate("accounts")}>All accounts</Button>}>
        {q.error ? <ErrorRow error={quotaFailure(q.code, q.error)} onRetry={() => void quota.load(false)} /> : null}
        {!q.data && !q.error ? <Skeleton rows={2} /> : null}
        {q.data && active.length === 0 ? (
          <EmptyState icon="accounts" title="No account to watch yet"
            actions={<Button variant="suggested" onClick={() => navigate("accounts")}>Add an account</Button>}>
            Sign in to Claude Code, Codex or Cursor, or save the login you use, to see how much of each limit is left.
          </EmptyState>
        ) : null}
        <div class="quota-grid">{active.map((a) => <QuotaCard key={a.provider + a.name} account={a} />)}</div>
      </Section>

      <Section title="Last 7 days" id="overview-usage" actions={<Button variant="flat" onClick={() => navigate("usage")}>Usage</Button>}>
        {week.error ? <ErrorRow error={week.error} onRetry={() => void report(WEEK, true)} /> : null}
        {!week.data && !week.error ? <Skeleton rows={3} /> : null}
        {week.data ? (
          week.data.totals.requests === 0 ? (
            <EmptyState icon="usage" title="No agent activity this week">
              Usage appears here once Claude Code or Codex has run on this computer.
            </EmptyState>
          ) : (
            <>
              <dl class="stats">
                <div><dt>Cost</dt><dd>{formatCost(week.data.totals.cost)}</dd></div>
                <div><dt>Tokens</dt><dd>{formatTokens(week.data.totals.totalTokens)}</dd></div>
                <div><dt>Sessions</dt><dd>{formatInt(week.data.totals.sessions)}</dd></div>
                <div><dt>Requests</dt><dd>{formatInt(week.data.totals.requests)}</dd></div>
              </dl>
              <BarChart label="Cost per day" height={90}
                bars={dailySeries(week.data, null).map((d) => ({
                  key: d.key, label: formatDay(d.key).split(",")[0] ?? d.key,
                  parts: [{ value: d.cost, series: 0 }], title: `${formatDay(d.key)}: ${formatCost(d.cost)}`,
                }))} />
            </>
          )
        ) : null}
      </Section>
    </div>
  );
}
