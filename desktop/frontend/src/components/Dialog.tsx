// A modal dialog: focus moves into it and stays there, Escape and the close button cancel, and
// focus returns to where it was when the dialog closes. A body longer than the dialog can show
// is a Tab stop of its own, so that the keyboard scrolls it even where it holds no control.
import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";
import { IconButton } from "./Button";
import { isTab, returnFocus } from "./keepFocus";
import { useScrolls } from "./useScrolls";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea, a[href], [tabindex]:not([tabindex='-1'])";

export function Dialog({ title, onClose, children, actions, wide }: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  actions?: ComponentChildren;
  wide?: boolean;
}) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const scrolls = useScrolls(body);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ??
      box.current?.querySelector<HTMLElement>(".dialog-body " + FOCUSABLE.split(", ").join(", .dialog-body ")) ??
      box.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    return () => returnFocus(before);
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
      return;
    }
    if (!isTab(e) || !box.current) return;
    const items = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (!items.length) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} class={`dialog${wide ? " dialog-wide" : ""}`} role="dialog" aria-modal="true"
           aria-labelledby={id} onKeyDown={onKeyDown}>
        <header class="dialog-head">
          <h2 id={id}>{title}</h2>
          <IconButton icon="close" label="Close" onClick={onClose} />
        </header>
        <div class="dialog-body" ref={body} tabIndex={scrolls ? 0 : undefined}>
          {children}
        </div>
        {actions ? <footer class="dialog-actions">{actions}</footer> : null}
      </div>
    </div>
  );
}
