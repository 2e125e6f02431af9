// A new workspace: its name, and the machine when there is more than one. The command's refusal
// is shown in the dialog, word for word.
import { useState } from "preact/hooks";
import { errorText } from "../../api/client";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { TextField } from "../../components/TextField";
import type { Machine } from "../../stores/workspaces";
import { MachineSelect } from "./MachineSelect";

export function NewWorkspaceDialog({ machines, onCreate, onClose }: {
  machines: Machine[];
  onCreate: (machineId: string, label: string) => Promise<void>;
  onClose: () => void;
}) {
  const [label, setLabel] = useState("");
  const [machineId, setMachineId] = useState(machines[0]?.id ?? "local");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e?: Event) => {
    e?.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await onCreate(machineId, label);
      onClose();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <Dialog title="New workspace" onClose={onClose} actions={
      <>
        <Button onClick={onClose} disabled={busy}>Cancel</Button>
        <Button variant="suggested" busy={busy} onClick={submit} data-testid="create-workspace">Create</Button>
      </>
    }>
      <form onSubmit={submit}>
        <TextField label="Name" value={label} onInput={setLabel} hint="Optional" error={error} data-autofocus />
        <MachineSelect id="new-workspace-machine" machines={machines} value={machineId} onChange={setMachineId} />
      </form>
    </Dialog>
  );
}
