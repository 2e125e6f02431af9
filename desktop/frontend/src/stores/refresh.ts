// Bumped by "Refresh" (menu or Ctrl+R); screens reload when it changes.
import { signal } from "@preact/signals";

export const refreshTick = signal(0);
