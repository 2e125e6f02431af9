// Renaming something: the current name to edit, the command's refusal shown unchanged.
import { useState } from "preact/hooks";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { TextField } from "./TextField";
import { useAction } from "./useAction";

export function RenameDialog({ title, label, current, onRename, onClose }: {
  title: string;
  label: string;
  current: string;
  onRename: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(current);
  const { busy, error, run } = useAction();
  // Enter in the field does what the button does, and nothing while the button is off: a blank
  // name would clear the one there is.
  const submit = async (e?: Event) => {
    e?.preventDefault();
    if (!name.trim() || name === current || busy) return;
    if (await run(() => onRename(name))) onClose();
  };
  return (
    <Dialog title={title} onClose={onClose} actions={
      <>
        <Button onClick={onClose} disabled={busy}>Cancel</Button>
        <Button variant="suggested" busy={busy} disabled={!name.trim() || name === current} onClick={submit}>Rename</Button>
      </>
    }>
      <form onSubmit={submit}>
        <TextField label={label} value={name} onInput={setName} error={error} data-autofocus />
      </form>
    </Dialog>
  );
}
