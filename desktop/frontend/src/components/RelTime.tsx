// A time as people think of it ("in 2 h 10 min", "5 min ago"), the absolute time on hover.
import { formatAbsolute, formatRelative } from "../lib/format";
import { now } from "../stores/now";

export function RelTime({ ms, prefix }: { ms: number; prefix?: string }) {
  return (
    <time dateTime={new Date(ms).toISOString()} title={formatAbsolute(ms)}>
      {prefix ? prefix + " " : ""}{formatRelative(ms, now.value)}
    </time>
  );
}
