// A small bar chart: one bar per item, optionally split into coloured parts, a value on hover
// and focus. The numbers themselves are in the table beside it. The chart is one Tab stop: the
// arrow keys walk its bars, each announcing its figure.
import { useRoving } from "./useRoving";

export interface Bar {
  key: string;
  label: string;
  parts: { value: number; series: number }[];
  title: string;
}

export function BarChart({ bars, label, height = 140, series }: {
  bars: Bar[];
  label: string;
  height?: number;
  series?: string[];
}) {
  const max = Math.max(1, ...bars.map((b) => b.parts.reduce((s, p) => s + p.value, 0)));
  const every = Math.max(1, Math.ceil(bars.length / 10));
  const roving = useRoving(bars.length);
  return (
    <figure class="chart" aria-label={label}>
      <div class="chart-bars" style={{ height: height + "px" }} role="list"
        ref={(el) => { roving.ref.current = el; }} onKeyDown={roving.onKeyDown} onFocusIn={roving.onFocusIn}>
        {bars.map((b, i) => (
          <div class="chart-col" key={b.key} role="listitem" title={b.title} aria-label={b.title}
            tabIndex={roving.tabIndex(i)} data-roving={i}>
            <div class="chart-stack">
              {b.parts.map((p, j) => (
                <div key={j} class={`chart-part series-${p.series}`} style={{ height: `${(p.value / max) * 100}%` }} />
              ))}
            </div>
            <span class="chart-label" aria-hidden="true">{i % every === 0 ? b.label : ""}</span>
          </div>
        ))}
      </div>
      {series && series.length > 1 ? (
        <figcaption class="chart-legend">
          {series.map((s, i) => <span key={s}><i class={`swatch series-${i}`} />{s}</span>)}
        </figcaption>
      ) : null}
    </figure>
  );
}
