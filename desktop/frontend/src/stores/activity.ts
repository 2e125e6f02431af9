// The user's own activity per hour, recorded while the application runs and saved with
// `activity_save` for the insights: per hour key (hours since the epoch), [active minutes,
// mouse clicks]. A minute counts as active when the desktop saw input during it.
import { signal } from "@preact/signals";
import { call } from "../api/client";
import { prefs } from "./prefs";

export const idleSeconds = signal<number | null>(null);
export const activityError = signal<string | null>(null);

const KEEP_HOURS = 24 * 92;
let record: Record<string, number[]> | null = null;
let lastDowns: number | null = null;
let dirty = false;

export function hourKey(ms: number): string {
  return String(Math.floor(ms / 3_600_000));
}

// One minute's sample folded into the record (pure, for the tests).
export function fold(rec: Record<string, number[]>, ms: number, idle: number, clicks: number): Record<string, number[]> {
  const key = hourKey(ms);
  const [minutes = 0, downs = 0] = rec[key] ?? [];
  const next = { ...rec, [key]: [Math.min(60, minutes + (idle < 60 ? 1 : 0)), downs + Math.max(0, clicks)] };
  const oldest = Number(key) - KEEP_HOURS;
  for (const k of Object.keys(next)) if (Number(k) < oldest) delete next[k];
  return next;
}

async function sample(): Promise<void> {
  try {
    const idle = await call("idle_seconds");
    idleSeconds.value = idle;
    if (!prefs.recordActivity.value) return;
    const downs = await call("mouse_downs");
    const clicks = lastDowns === null ? 0 : (downs - lastDowns + 2 ** 32) % 2 ** 32;
    lastDowns = downs;
    if (record === null) {
      try {
        record = JSON.parse(await call("activity_load")) as Record<string, number[]>;
      } catch {
        record = {};
      }
    }
    record = fold(record, Date.now(), idle, clicks);
    dirty = true;
  } catch (e) {
    activityError.value = String(e);
  }
}

async function save(): Promise<void> {
  if (!dirty || record === null) return;
  dirty = false;
  try {
    await call("activity_save", { json: JSON.stringify(record) });
    activityError.value = null;
  } catch (e) {
    activityError.value = String(e);
  }
}

// Samples every minute and saves every five; the main window runs it.
export function startRecording(): void {
  void sample();
  setInterval(() => void sample(), 60_000);
  setInterval(() => void save(), 5 * 60_000);
  addEventListener("pagehide", () => void save());
}
