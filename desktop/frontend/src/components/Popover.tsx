// A button that opens a small menu beside it. Arrow keys move between the items, Escape and a
// click elsewhere close it, and focus returns to the button; Tab closes it too, the focus going on
// to the next control.
import { useEffect, useRef, useState } from "preact/hooks";
import { IconButton } from "./Button";

export interface MenuEntry {
  label: string;
  onSelect: () => void;
  destructive?: boolean;
  disabled?: boolean;
}

export function MenuButton({ label, items, icon = "more" }: { label: string; items: MenuEntry[]; icon?: string }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const first = root.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])");
    first?.focus();
    const away = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  const close = () => {
    setOpen(false);
    root.current?.querySelector<HTMLElement>("button")?.focus();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!open) return;
    const entries = [...(root.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const at = entries.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      entries[(at + step + entries.length) % entries.length]?.focus();
    }
  };
  // The focus gone to a control outside (Tab from an item): a menu left open behind it would be
  // out of Escape's reach.
  const onFocusOut = (e: FocusEvent) => {
    if (open && e.relatedTarget instanceof Node && !root.current?.contains(e.relatedTarget)) setOpen(false);
  };
  return (
    <div class="popover-anchor" ref={root} onKeyDown={onKeyDown} onFocusOut={onFocusOut}>
      <IconButton icon={icon} label={label} aria-haspopup="menu" aria-expanded={open ? "true" : "false"}
                  onClick={() => setOpen(!open)} />
      {open ? (
        <div class="popover" role="menu" aria-label={label}>
          {items.map((item) => (
            <button type="button" role="menuitem" key={item.label} disabled={item.disabled}
                    class={item.destructive ? "menuitem destructive" : "menuitem"}
                    onClick={() => { setOpen(false); item.onSelect(); }}>{item.label}</button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
