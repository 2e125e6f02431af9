// The current time, ticking every 30 s, so relative times on screen stay true without each view
// keeping a timer of its own.
import { signal } from "@preact/signals";

export const now = signal(Date.now());
if (typeof window === "object") setInterval(() => (now.value = Date.now()), 30_000);
