// Insights reports by their arguments, and the progress of the one being built.
import { signal } from "@preact/signals";
import { call, on } from "../api/client";
import type { InsightsProgress, InsightsRange } from "../api/records";
import { resource, type Resource } from "../lib/resource";

export type FleetMode = "off" | "cached" | "fresh";

export interface ReportArgs {
  range: InsightsRange;
  fleet: FleetMode;
}

// The last progress event, per step ("claude", "codex", "cursor"); cleared when a report starts.
export const progress = signal<Record<string, InsightsProgress>>({});
const reports = new Map<string, Resource<Awaited<ReturnType<typeof fetchReport>>>>();

function fetchReport(args: ReportArgs) {
  progress.value = {};
  return call("insights_report", { range: args.range, fleet: args.fleet, cursor: false });
}

const loads = new Map<string, Promise<Awaited<ReturnType<typeof fetchReport>> | undefined>>();

// The last seven days here, as the overview shows them. The program builds this report (with
// cursor false) before the page asks for it (desktop/host/prefetch.cpp): keep the two in step.
export const LAST_WEEK: ReportArgs = { range: { kind: "days", days: 7 }, fleet: "off" };

// The report of these arguments, loaded once; `reload` asks again.
export function report(args: ReportArgs, reload = false) {
  const key = JSON.stringify(args);
  let r = reports.get(key);
  if (!r) {
    r = resource(() => fetchReport(args));
    reports.set(key, r);
    loads.set(key, r.load());
  } else if (reload) {
    loads.set(key, r.load());
  }
  return r;
}

// The answer of the last load of these arguments (undefined when it failed), asking for it when
// nobody has: a second reader shares the call instead of building the report again.
export function reportAnswer(args: ReportArgs) {
  report(args);
  return loads.get(JSON.stringify(args))!;
}

let listening = false;
export function listenProgress(): void {
  if (listening) return;
  listening = true;
  on("insights-progress", (p) => {
    progress.value = { ...progress.value, [p.step]: p };
  });
}

// The share done of every step seen, 0 to 1.
export function progressShare(steps: Record<string, InsightsProgress>): number | null {
  const list = Object.values(steps);
  if (!list.length) return null;
  const done = list.reduce((s, p) => s + (p.total ? p.done / p.total : 1), 0);
  return done / list.length;
}

// Antigravity conversation titles, asked once per id.
export const agyTitles = signal<Record<string, string>>({});
const asked = new Set<string>();
export async function loadAgyTitles(ids: string[]): Promise<void> {
  const fresh = ids.filter((id) => !asked.has(id));
  if (!fresh.length) return;
  fresh.forEach((id) => asked.add(id));
  try {
    const titles = await call("agy_titles", { ids: fresh });
    agyTitles.value = { ...agyTitles.value, ...titles };
  } catch {
    // no titles: sessions keep their ids
  }
}
