// The question before every destructive action. The action runs from here: while it runs the
// buttons wait, and its failure is shown in the dialog, word for word, instead of closing it.
import type { ComponentChildren } from "preact";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { ErrorRow } from "./ErrorRow";
import { useAction } from "./useAction";

export function ConfirmDialog({ title, children, confirmLabel, destructive = true, onConfirm, onClose }: {
  title: string;
  children: ComponentChildren;
  confirmLabel: string;
  destructive?: boolean;
  onConfirm: () => Promise<void> | void;
  onClose: () => void;
}) {
  const { busy, error, run: start } = useAction();
  const run = async () => {
    if (await start(onConfirm)) onClose();
  };
  return (
    <Dialog title={title} onClose={() => !busy && onClose()} actions={
      <>
        <Button onClick={onClose} disabled={busy} data-autofocus>Cancel</Button>
        <Button variant={destructive ? "destructive" : "suggested"} busy={busy} onClick={run}>{confirmLabel}</Button>
      </>
    }>
      <div class="confirm-body">{children}</div>
      {error ? <ErrorRow error={error} /> : null}
    </Dialog>
  );
}
