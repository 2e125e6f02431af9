// A push button. "suggested" is the one main action of a view, "destructive" removes something,
// "flat" sits in toolbars and rows. While `busy`, it is disabled and says so. A "submit" button
// is its form's own: Enter in the form's fields presses it.
import type { ComponentChildren, JSX } from "preact";
import { Icon } from "./Icon";

type Props = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "icon"> & {
  variant?: "default" | "suggested" | "destructive" | "flat";
  icon?: string;
  busy?: boolean;
  disabled?: boolean;
  type?: "button" | "submit";
  children?: ComponentChildren;
};

export function Button({ variant = "default", icon, busy, disabled, children, class: cls, ...rest }: Props) {
  return (
    <button type="button" {...rest} class={`btn btn-${variant}${cls ? " " + cls : ""}`}
            disabled={disabled || busy} aria-busy={busy ? "true" : undefined}>
      {busy ? <span class="spinner spinner-small" aria-hidden="true" /> : icon ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
}

// A button with an icon only; `label` is what assistive technology and the tooltip say.
export function IconButton({ icon, label, ...rest }: Omit<Props, "children"> & { icon: string; label: string }) {
  return (
    <Button variant="flat" class="btn-icon" icon={icon} aria-label={label} title={label} {...rest} />
  );
}
