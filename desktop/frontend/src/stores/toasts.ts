// Toasts: short messages for what happened in the background, failures above all. Each stays
// until dismissed or for 8 s.
import { signal } from "@preact/signals";

export interface Toast {
  id: number;
  text: string;
  tone: "info" | "error";
}

export const toasts = signal<Toast[]>([]);
let next = 0;

export function dismiss(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function toast(text: string, tone: Toast["tone"] = "info"): void {
  const id = ++next;
  toasts.value = [...toasts.value.slice(-3), { id, text, tone }];
  setTimeout(() => dismiss(id), 8000);
}
