// Ctrl+F: a small find field over the current screen. Enter (and each change of the text) shows
// the next match: in the terminal on the screen, its buffer and scrollback from the newest line
// up; elsewhere the screen's own text, whose element is marked and scrolled into view. Escape or
// the close button leaves, the focus back where it was.
import { useEffect, useRef, useState } from "preact/hooks";
import { IconButton } from "./Button";
import { returnFocus } from "./keepFocus";

// What a screen offers to search instead of its text (a live terminal): the element it shows in,
// and the next match of the query from the last one (`again`) or anew; false when none.
export interface FindTarget {
  element: HTMLElement;
  find: (query: string, again: boolean) => boolean;
}

export const findTargets = new Set<FindTarget>();

const MARK = "find-match";

// The next element of the screen (outside the find bar and any terminal) whose own text holds the
// query, after `last` and round again; it is marked and scrolled into view.
function findInPage(root: HTMLElement, query: string, last: Element | null): Element | null {
  const q = query.toLowerCase();
  const hits: Element[] = [];
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const parent = n.parentElement;
    if (!parent || parent.closest(".find-bar, .terminal")) continue;
    if ((n.textContent ?? "").toLowerCase().includes(q) && hits[hits.length - 1] !== parent) hits.push(parent);
  }
  for (const el of root.querySelectorAll("." + MARK)) el.classList.remove(MARK);
  if (!hits.length) return null;
  const at = last ? hits.indexOf(last) : -1;
  const next = hits[(at + 1) % hits.length]!;
  next.classList.add(MARK);
  next.scrollIntoView({ block: "nearest" });
  return next;
}

export function FindBar({ onClose }: { onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [missing, setMissing] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const last = useRef<Element | null>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    field.current?.focus();
    return () => {
      for (const el of document.querySelectorAll("." + MARK)) el.classList.remove(MARK);
      returnFocus(before);
    };
  }, []);
  const find = (text: string, again: boolean) => {
    if (!text) {
      setMissing(false);
      return;
    }
    const terminal = [...findTargets].reverse().find((t) => t.element.isConnected);
    if (terminal) {
      setMissing(!terminal.find(text, again));
      return;
    }
    const root = document.getElementById("content");
    last.current = root ? findInPage(root, text, again ? last.current : null) : null;
    setMissing(last.current === null);
  };
  // Escape closes the bar from its close button too, not only from the field.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    onClose();
  };
  return (
    <div class="find-bar" role="search" onKeyDown={onKeyDown}>
      <input ref={field} type="search" aria-label="Find" placeholder="Find" value={query}
             onInput={(e) => {
               const text = (e.currentTarget as HTMLInputElement).value;
               setQuery(text);
               find(text, false);
             }}
             onKeyDown={(e) => {
               if (e.key === "Enter") {
                 e.preventDefault();
                 find(query, true);
               }
             }} />
      <span class="find-status" role="status">{missing ? "No match" : ""}</span>
      <IconButton icon="close" label="Close find" onClick={onClose} />
    </div>
  );
}
