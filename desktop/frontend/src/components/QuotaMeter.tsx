// One quota window as a meter: how much is left, coloured by how close the limit is, and when
// the window resets.
import type { QuotaWindow } from "../api/records";
import { formatPercent, parseTime } from "../lib/format";
import { meterTone, windowName } from "../lib/quota";
import { RelTime } from "./RelTime";

export function QuotaMeter({ window: w, compact }: { window: QuotaWindow; compact?: boolean }) {
  const left = w.left;
  const tone = meterTone(left);
  const resets = parseTime(w.resets_at);
  const name = windowName(w.label);
  return (
    <div class={`meter${compact ? " meter-compact" : ""}`}>
      <div class="meter-top">
        <span class="meter-name">{name}</span>
        <span class={`meter-value tone-${tone}`}>{left === null ? "—" : `${formatPercent(left)} left`}</span>
      </div>
      <div class="meter-track" role="meter" aria-label={`${name} quota left`} aria-valuemin={0} aria-valuemax={100}
           aria-valuenow={left ?? undefined} aria-valuetext={left === null ? "unknown" : `${formatPercent(left)} left`}>
        <div class={`meter-fill fill-${tone}`} style={{ width: `${Math.max(0, Math.min(100, left ?? 0))}%` }} />
      </div>
      {resets !== null ? <div class="meter-reset"><RelTime ms={resets} prefix="Resets" /></div> : null}
    </div>
  );
}
