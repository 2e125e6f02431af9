// How many rows of a long list to draw now: a first slice at once, then one more slice per
// animation frame until all are drawn, so that the page keeps answering while hundreds of rows
// appear instead of stopping for one long frame.
import { useEffect, useState } from "preact/hooks";

export function useGrowing(total: number, slice = 100): number {
  const [shown, setShown] = useState(Math.min(total, slice));
  useEffect(() => {
    if (shown >= total) return;
    const frame = requestAnimationFrame(() => setShown((n) => Math.min(total, n + slice)));
    return () => cancelAnimationFrame(frame);
  }, [shown, total, slice]);
  return Math.min(shown, total);
}
