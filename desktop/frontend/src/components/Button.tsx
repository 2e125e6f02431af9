// A push button. "suggested" is the one main action of a view, "destructive" removes something,
// "flat" sits in toolbars and rows. While `busy`, it is disabled and says so. A "submit" button
// is its form's own: Enter in the form's fields presses it. One `unavailable` does nothing and
// says why: unlike a disabled one it stays in the Tab order, dimmed, with the reason as its
// tooltip and its description, so that the keyboard keeps its place on it once it has been
// refused and a screen reader tells the reason.
import type { ComponentChildren, JSX } from "preact";
import { useId } from "preact/hooks";
import { Icon } from "./Icon";

type Props = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "icon"> & {
  variant?: "default" | "suggested" | "destructive" | "flat";
  icon?: string;
  busy?: boolean;
  disabled?: boolean;
  unavailable?: string;
  type?: "button" | "submit";
  children?: ComponentChildren;
};

export function Button({
  variant = "default",
  icon,
  busy,
  disabled,
  unavailable,
  children,
  class: cls,
  ...rest
}: Props) {
  const reason = useId();
  const off = unavailable !== undefined;
  const button = (
    <button
      type="button"
      {...rest}
      class={`btn btn-${variant}${cls ? " " + cls : ""}`}
      disabled={disabled || busy}
      aria-busy={busy ? "true" : undefined}
      {...(off
        ? {
            "aria-disabled": "true",
            "aria-describedby": reason,
            title: unavailable,
            onClick: (e: Event) => e.preventDefault(),
          }
        : {})}>
      {busy ? <span class="spinner spinner-small" aria-hidden="true" /> : icon ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
  // The reason beside the button rather than in it, which would add it to the button's name.
  return off ? (
    <>
      {button}
      <span id={reason} class="visually-hidden">
        {unavailable}
      </span>
    </>
  ) : (
    button
  );
}

// A button with an icon only; `label` is what assistive technology and the tooltip say.
export function IconButton({ icon, label, ...rest }: Omit<Props, "children"> & { icon: string; label: string }) {
  return (
    <Button variant="flat" class="btn-icon" icon={icon} aria-label={label} title={label} {...rest} />
  );
}
