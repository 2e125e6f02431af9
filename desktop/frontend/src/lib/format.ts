// How numbers, money, tokens and times read on screen. Pure functions, shared by every view.

const int = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function formatInt(n: number): string {
  return int.format(n);
}

// Token counts in the short form people compare: 812, 54.7K, 14.5M, 1.2B.
export function formatTokens(n: number): string {
  const abs = Math.abs(n);
  const unit = (v: number, s: string) => `${v >= 100 ? Math.round(v) : Math.round(v * 10) / 10}${s}`;
  if (abs >= 1e9) return unit(n / 1e9, "B");
  if (abs >= 1e6) return unit(n / 1e6, "M");
  if (abs >= 1e3) return unit(n / 1e3, "K");
  return String(Math.round(n));
}

// One formatter for every cost: toLocaleString with options makes a new one on each call, which
// in WebKit costs a locale lookup each time.
const cents = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// US dollars with cents; "—" when unknown; "<$0.01" for a cost that rounds to nothing.
export function formatCost(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  if (n > 0 && n < 0.005) return "<$0.01";
  return "$" + cents.format(n);
}

export function formatPercent(n: number): string {
  return `${Math.round(n)}%`;
}

// Minutes as "2 h 10 min", "45 min", "3 d 4 h"; below one minute "< 1 min".
export function formatMinutes(min: number): string {
  const m = Math.round(min);
  if (m < 1) return "< 1 min";
  if (m < 60) return `${m} min`;
  if (m < 24 * 60) {
    const h = Math.floor(m / 60);
    const r = m % 60;
    return r ? `${h} h ${r} min` : `${h} h`;
  }
  const d = Math.floor(m / (24 * 60));
  const h = Math.floor((m % (24 * 60)) / 60);
  return h ? `${d} d ${h} h` : `${d} d`;
}

// A time relative to now: "in 2 h 10 min", "5 min ago", "just now".
export function formatRelative(ms: number, now: number): string {
  const diffMin = (ms - now) / 60000;
  if (Math.abs(diffMin) < 1) return "just now";
  return diffMin > 0 ? `in ${formatMinutes(diffMin)}` : `${formatMinutes(-diffMin)} ago`;
}

const absolute = new Intl.DateTimeFormat(undefined, {
  weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
});
// The absolute time shown on hover, in the desktop's time zone.
export function formatAbsolute(ms: number): string {
  return absolute.format(new Date(ms));
}

const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric", timeZone: "UTC" });
// A calendar day "YYYY-MM-DD" as "Fri, Dec 11"; the text itself when it is no date.
export function formatDay(day: string): string {
  const ms = Date.parse(day + "T00:00:00Z");
  return Number.isNaN(ms) ? day : dayFormat.format(new Date(ms));
}

// Milliseconds of an ISO time text, or null.
export function parseTime(text: string | null | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// A project path as people name it: its last folder.
export function projectName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1]! : path;
}

export function plural(n: number, one: string, many = one + "s"): string {
  return `${formatInt(n)} ${n === 1 ? one : many}`;
}
