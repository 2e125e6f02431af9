// Activity by weekday and hour: a 7 x 24 grid whose shade follows the value.
const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

export function Heatmap({ cells, label, describe }: {
  cells: number[][];
  label: string;
  describe: (day: string, hour: number, value: number) => string;
}) {
  const max = Math.max(1, ...cells.flat());
  return (
    <div class="heatmap" role="table" aria-label={label}>
      {cells.map((row, d) => (
        <div class="heat-row" role="row" key={d}>
          <span class="heat-day" role="rowheader">{DAYS[d]}</span>
          {row.map((v, h) => {
            const level = v === 0 ? 0 : Math.min(4, 1 + Math.floor((v / max) * 4 - 1e-9));
            return <span key={h} role="cell" class={`heat-cell heat-${level}`} title={describe(DAYS[d]!, h, v)} />;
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
