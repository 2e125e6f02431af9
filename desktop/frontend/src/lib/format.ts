// How numbers, money, tokens, times and git paths read on screen. Pure functions, shared by every view.
// Like the rest of the UI they read in US English on every desktop. They are written out here
// rather than made by Intl: a page's first Intl formatter of any kind has the engine build its
// table of every locale, 10 to 20 ms that the first screen (figures, days and reset times) would
// spend before its first frame.

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// A whole number's digits in groups of three: "1234567" as "1,234,567".
function grouped(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+$)/g, ",");
}

// Rounded to a whole number, halves away from zero: 1234.5 as "1,235", -2.5 as "-3".
export function formatInt(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  const whole = Math.round(Math.abs(n));
  return (n < 0 && whole > 0 ? "-" : "") + grouped(String(whole));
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

// A non-negative amount with two decimals, rounded as it is written (the shortest text that reads
// back as the same number), halves up: 1.005 as "1.01", 1234.5 as "1,234.50".
function withCents(n: number): string {
  // Scaling the written form keeps 1.005 at 100.5; 1.005 * 100 is 100.49999999999999.
  const scaled = Number(`${n}e2`);
  const cents = Math.round(Number.isFinite(scaled) ? scaled : n * 100);
  return `${grouped(String(Math.floor(cents / 100)))}.${String(cents % 100).padStart(2, "0")}`;
}

// US dollars with cents; "—" when unknown; "<$0.01" for a cost that rounds to nothing.
export function formatCost(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  if (n > 0 && n < 0.005) return "<$0.01";
  const text = withCents(Math.abs(n));
  return "$" + (n < 0 && text !== "0.00" ? "-" : "") + text;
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

// The absolute time shown on hover, in the desktop's time zone: "Fri, Dec 11, 02:30 PM".
export function formatAbsolute(ms: number): string {
  const t = new Date(ms);
  if (Number.isNaN(t.getTime())) return "Invalid Date";
  const hour = t.getHours() % 12 || 12;
  const two = (v: number) => String(v).padStart(2, "0");
  return `${WEEKDAYS[t.getDay()]}, ${MONTHS[t.getMonth()]} ${t.getDate()}, ${two(hour)}:${two(t.getMinutes())} ` +
    (t.getHours() < 12 ? "AM" : "PM");
}

// A calendar day "YYYY-MM-DD" as "Fri, Dec 11"; the text itself when it is no date.
export function formatDay(day: string): string {
  const ms = Date.parse(day + "T00:00:00Z");
  if (Number.isNaN(ms)) return day;
  const d = new Date(ms);
  return `${WEEKDAYS[d.getUTCDay()]}, ${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}`;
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

// A git path as the user reads it. A byte of a name that is not UTF-8 comes from the engine as
// U+0000 and two hex digits, a form the commands take back as it came; shown, it is U+FFFD.
export function shownPath(path: string): string {
  return path.replace(/\u0000[0-9A-F]{2}/g, "\uFFFD");
}
