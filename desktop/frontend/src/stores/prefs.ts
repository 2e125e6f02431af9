// The user's choices that live in the page: kept in the page's local storage, which every
// window of the application shares.
// A stored value that `restore` does not take back (another shape, an unknown word) leaves the
// default in place.
import { effect, signal, type Signal } from "@preact/signals";
import type { InsightsRange } from "../api/records";

function stored<T>(key: string, fallback: T, restore?: (v: unknown) => T | undefined): Signal<T> {
  let initial = fallback;
  try {
    const text = globalThis.localStorage?.getItem("quillmore." + key);
    if (text !== null && text !== undefined) {
      const v: unknown = JSON.parse(text);
      initial = restore ? restore(v) ?? fallback : (v as T);
    }
  } catch {
    // unreadable: the default stands
  }
  const s = signal<T>(initial);
  effect(() => {
    try {
      globalThis.localStorage?.setItem("quillmore." + key, JSON.stringify(s.value));
    } catch {
      // storage unavailable: the choice lasts for this page
    }
  });
  return s;
}

// A report's span as it was stored, or undefined when it is not one.
export function restoreRange(v: unknown): InsightsRange | undefined {
  const r = v as Partial<Record<string, unknown>> | null;
  if (!r || typeof r !== "object") return undefined;
  if (r.kind === "all") return { kind: "all" };
  if (r.kind === "days" && typeof r.days === "number" && Number.isInteger(r.days) && r.days > 0) return { kind: "days", days: r.days };
  const day = (x: unknown) => typeof x === "string" && /^\d{4}-\d{2}-\d{2}$/.test(x);
  if (r.kind === "custom" && day(r.since) && day(r.until)) return { kind: "custom", since: r.since as string, until: r.until as string };
  return undefined;
}
// One of `words`, or undefined.
export function restoreWord<W extends string>(...words: W[]): (v: unknown) => W | undefined {
  return (v) => (words as unknown[]).includes(v) ? (v as W) : undefined;
}
const restoreText = (v: unknown) => (typeof v === "string" ? v : undefined);
const restoreFlag = (v: unknown) => (typeof v === "boolean" ? v : undefined);

export const prefs = {
  // The sound a notice plays; "" for silent.
  noticeSound: stored("noticeSound", "Glass"),
  // Post a desktop notice when an agent needs the user and the window is not in front.
  notifyNeeds: stored("notifyNeeds", true),
  // Record active minutes and clicks per hour for the insights.
  recordActivity: stored("recordActivity", true),
  welcomeDone: stored("welcomeDone", false),
  sidebarHidden: stored("sidebarHidden", false),
  // The changes screen's last project: its folder and machine id ("" for this computer).
  changesFolder: stored("changesFolder", ""),
  changesMachine: stored("changesMachine", ""),
  // The main window's last screen, shown again when the application starts (app/main.tsx).
  screen: stored("screen", "overview", restoreText),
  // The usage and insights screens' choices: span, agent, chart, machines.
  usageRange: stored<InsightsRange>("usageRange", { kind: "days", days: 30 }, restoreRange),
  usageAgent: stored("usageAgent", "all", restoreText),
  usageMetric: stored<"cost" | "tokens">("usageMetric", "cost", restoreWord("cost", "tokens")),
  usageFleet: stored("usageFleet", false, restoreFlag),
  insightsRange: stored<InsightsRange>("insightsRange", { kind: "days", days: 30 }, restoreRange),
  // "All, ask now" comes back as the last known figures: a start does not ask every machine.
  insightsFleet: stored<"off" | "cached" | "fresh">("insightsFleet", "off", (v) => (v === "fresh" ? "cached" : restoreWord("off", "cached")(v))),
};
