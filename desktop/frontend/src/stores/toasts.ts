// Toasts: short messages for what happened in the background, failures above all. Each stays
// until dismissed or for 8 s, longer while it holds the keyboard's focus (its Dismiss button):
// then it looks again every 8 s, and goes at the first look after the focus has left it.
import { signal } from "@preact/signals";

export interface Toast {
  id: number;
  text: string;
  tone: "info" | "error";
}

export const toasts = signal<Toast[]>([]);
let next = 0;

// The toasts that hold the focus now, told by the view.
const held = new Set<number>();

export function dismiss(id: number): void {
  held.delete(id);
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function hold(id: number, on: boolean): void {
  if (on) held.add(id);
  else held.delete(id);
}

function expire(id: number): void {
  // A toast pushed out by newer ones while it held the focus may never be told it lost it.
  if (held.has(id) && toasts.value.some((t) => t.id === id)) setTimeout(() => expire(id), 8000);
  else dismiss(id);
}

export function toast(text: string, tone: Toast["tone"] = "info"): void {
  const id = ++next;
  toasts.value = [...toasts.value.slice(-3), { id, text, tone }];
  setTimeout(() => expire(id), 8000);
}
