// A labelled text entry with an optional hint below it and an error that replaces the hint. The
// error comes as an alert of its own, heard as it appears: it is often a command's refusal while
// the focus is on the button that asked.
import { useId } from "preact/hooks";
import type { JSX } from "preact";

type Props = Omit<JSX.HTMLAttributes<HTMLInputElement>, "onInput" | "value"> & {
  label: string;
  value: string;
  onInput: (value: string) => void;
  hint?: string;
  error?: string | null;
  type?: string;
};

export function TextField({ label, value, onInput, hint, error, type = "text", ...rest }: Props) {
  const id = useId();
  const note = error ?? hint;
  return (
    <div class={`field${error ? " field-error" : ""}`}>
      <label for={id}>{label}</label>
      <input id={id} type={type} value={value} aria-invalid={error ? "true" : undefined}
             aria-describedby={note ? id + "-note" : undefined}
             onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)} {...rest} />
      {note ? (
        <p id={id + "-note"} key={error ? "error" : "hint"} class="field-note" role={error ? "alert" : undefined}>
          {note}
        </p>
      ) : null}
    </div>
  );
}
