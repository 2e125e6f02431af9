// Whether a box's content runs past it, measured again whenever the content or the box's size
// changes: a box that scrolls and holds no control is made a Tab stop with it, so that the
// keyboard can scroll it.
import { useEffect, useState, type MutableRef } from "preact/hooks";

export function useScrolls(ref: MutableRef<HTMLElement | null>): boolean {
  const [scrolls, setScrolls] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setScrolls(el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth);
    measure();
    const resized = new ResizeObserver(measure);
    resized.observe(el);
    const changed = new MutationObserver(measure);
    changed.observe(el, { childList: true, subtree: true, characterData: true });
    return () => {
      resized.disconnect();
      changed.disconnect();
    };
  }, []);
  return scrolls;
}
