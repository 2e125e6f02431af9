// One Tab stop for a whole chart: the arrow keys move the focus between its items (a grid of
// `columns` per row moves up and down too, Home and End go to the ends of a row or of the list),
// and only the item last moved to takes the Tab stop, so Tab leaves the chart in one press.
import { useRef, useState } from "preact/hooks";

export interface Roving {
  // The tabIndex of item `i`: 0 for the chart's stop, -1 for the others.
  tabIndex: (i: number) => number;
  // Put on the chart's container; its items carry `data-roving={i}`.
  onKeyDown: (e: KeyboardEvent) => void;
  onFocusIn: (e: FocusEvent) => void;
  ref: { current: HTMLElement | null };
}

// Where a key moves the focus from `at` among `count` items laid out `columns` to a row (a move
// past an edge stays put); null for a key that does not move it.
export function rovingTarget(key: string, at: number, count: number, columns: number): number | null {
  const row = Math.floor(at / columns) * columns;
  const to = key === "ArrowRight" ? at + 1
    : key === "ArrowLeft" ? at - 1
    : key === "ArrowDown" && columns < count ? at + columns
    : key === "ArrowUp" && columns < count ? at - columns
    : key === "Home" ? (columns < count ? row : 0)
    : key === "End" ? (columns < count ? Math.min(count, row + columns) - 1 : count - 1)
    : null;
  if (to === null) return null;
  return to < 0 || to >= count ? at : to;
}

export function useRoving(count: number, columns = count): Roving {
  const [current, setCurrent] = useState(0);
  const ref = useRef<HTMLElement | null>(null);
  const at = Math.min(current, Math.max(0, count - 1));
  const indexOf = (el: EventTarget | null) => {
    const i = (el as HTMLElement | null)?.closest?.("[data-roving]")?.getAttribute("data-roving");
    return i === null || i === undefined ? null : Number(i);
  };
  return {
    tabIndex: (i) => (i === at ? 0 : -1),
    ref,
    onFocusIn: (e) => {
      const i = indexOf(e.target);
      if (i !== null && i !== at) setCurrent(i);
    },
    onKeyDown: (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      const from = indexOf(e.target) ?? at;
      const to = rovingTarget(e.key, from, count, Math.max(1, columns));
      if (to === null) return;
      e.preventDefault();
      setCurrent(to);
      (ref.current?.querySelector(`[data-roving="${to}"]`) as HTMLElement | null)?.focus();
    },
  };
}
