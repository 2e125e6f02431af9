// Activity by weekday and hour: a 7 x 24 grid whose shade follows the value. The grid is one Tab
// stop: the arrow keys walk its cells (left and right through the hours, up and down through
// the days), each announcing its figure.
import { useRoving } from "./useRoving";

const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

export function Heatmap({ cells, label, describe }: {
  cells: number[][];
  label: string;
  describe: (day: string, hour: number, value: number) => string;
}) {
  const max = Math.max(1, ...cells.flat());
  const columns = cells[0]?.length ?? 24;
  const roving = useRoving(cells.length * columns, columns);
  return (
    <div class="heatmap" role="grid" aria-label={label}
      ref={(el) => { roving.ref.current = el; }} onKeyDown={roving.onKeyDown} onFocusIn={roving.onFocusIn}>
      {cells.map((row, d) => (
        <div class="heat-row" role="row" key={d}>
          <span class="heat-day" role="rowheader">{DAYS[d]}</span>
          {row.map((v, h) => {
            const level = v === 0 ? 0 : Math.min(4, 1 + Math.floor((v / max) * 4 - 1e-9));
            const text = describe(DAYS[d]!, h, v);
            const i = d * columns + h;
            return <span key={h} role="gridcell" class={`heat-cell heat-${level}`} title={text} aria-label={text}
              tabIndex={roving.tabIndex(i)} data-roving={i} />;
          })}
        </div>
      ))}
      <div class="heat-row heat-hours" aria-hidden="true">
        <span class="heat-day" />
        {Array.from({ length: 24 }, (_, h) => <span key={h} class="heat-hour">{h % 6 === 0 ? h : ""}</span>)}
      </div>
    </div>
  );
}
