// A scrolling list of equal-height rows of which only the window in view is in the page: two
// spacers keep the height of the whole list, so the scroll bar and keyboard scrolling behave as
// with every row drawn. Short lists are drawn whole.
import type { ComponentChildren, JSX } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { rowWindow } from "../lib/virtual";

// Up to this many rows cost less to draw whole than to follow the scroll for.
const DRAW_WHOLE = 1000;

export function VirtualRows({ count, rowHeight, row, ...container }: {
  count: number;
  rowHeight: number;
  row: (index: number) => ComponentChildren;
} & Omit<JSX.HTMLAttributes<HTMLDivElement>, "children">) {
  const view = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 0 });
  const windowed = count > DRAW_WHOLE;
  useLayoutEffect(() => {
    const el = view.current;
    if (!el || !windowed) return;
    const measure = () => setScroll({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const resized = new ResizeObserver(measure);
    resized.observe(el);
    el.addEventListener("scroll", measure, { passive: true });
    return () => {
      resized.disconnect();
      el.removeEventListener("scroll", measure);
    };
  }, [windowed]);
  const { first, end } = windowed ? rowWindow(count, rowHeight, scroll.top, scroll.height) : { first: 0, end: count };
  const rows: ComponentChildren[] = [];
  for (let i = first; i < end; i++) rows.push(row(i));
  return (
    <div ref={view} {...container} aria-rowcount={count}>
      {first > 0 ? <div aria-hidden="true" style={{ height: `${first * rowHeight}px` }} /> : null}
      {rows}
      {end < count ? <div aria-hidden="true" style={{ height: `${(count - end) * rowHeight}px` }} /> : null}
    </div>
  );
}
