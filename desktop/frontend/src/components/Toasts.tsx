// The toasts of background failures and notes, at the bottom of the window.
import { useRef } from "preact/hooks";
import { dismiss, hold, toasts } from "../stores/toasts";
import { IconButton } from "./Button";
import { returnFocus } from "./keepFocus";

export function Toasts() {
  // The control the keyboard came from into the toasts: dismissing the last toast by the keyboard
  // gives the focus back to it, as a closing dialog does, rather than to whatever comes first.
  const from = useRef<Element | null>(null);
  const close = (id: number) => {
    if (toasts.peek().length === 1 && document.activeElement?.closest(".toasts")) returnFocus(from.current);
    dismiss(id);
  };
  return (
    <div
      class="toasts"
      aria-live="polite"
      onFocusIn={(e) => {
        const came = e.relatedTarget;
        if (!(came instanceof Node) || !e.currentTarget.contains(came))
          from.current = came instanceof Element ? came : null;
      }}>
      {toasts.value.map((t) => (
        <div
          key={t.id}
          class={`toast toast-${t.tone}`}
          role={t.tone === "error" ? "alert" : "status"}
          onFocusIn={() => hold(t.id, true)}
          onFocusOut={() => hold(t.id, false)}>
          <span>{t.text}</span>
          <IconButton icon="close" label="Dismiss" onClick={() => close(t.id)} />
        </div>
      ))}
    </div>
  );
}
