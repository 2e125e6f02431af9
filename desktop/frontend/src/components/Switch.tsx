// An on/off setting with its label and, below, what it does: the switch's name and description.
import { useId } from "preact/hooks";

export function Switch({
  label,
  description,
  checked,
  onChange,
}: {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  const id = useId();
  return (
    <div class="row row-switch">
      <div class="row-text">
        <span id={id} class="row-title">
          {label}
        </span>
        {description ? (
          <span id={id + "-about"} class="row-sub">
            {description}
          </span>
        ) : null}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked ? "true" : "false"}
        aria-labelledby={id}
        aria-describedby={description ? id + "-about" : undefined}
        class="switch"
        onClick={() => onChange(!checked)}>
        <span class="switch-knob" />
      </button>
    </div>
  );
}
