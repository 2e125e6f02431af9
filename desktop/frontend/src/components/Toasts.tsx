// The toasts of background failures and notes, at the bottom of the window.
import { dismiss, hold, toasts } from "../stores/toasts";
import { IconButton } from "./Button";

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((t) => (
        <div
          key={t.id}
          class={`toast toast-${t.tone}`}
          role={t.tone === "error" ? "alert" : "status"}
          onFocusIn={() => hold(t.id, true)}
          onFocusOut={() => hold(t.id, false)}>
          <span>{t.text}</span>
          <IconButton icon="close" label="Dismiss" onClick={() => dismiss(t.id)} />
        </div>
      ))}
    </div>
  );
}
