// A new git worktree with its own workspace: the repository's folder, the new branch, where the
// branch starts and the workspace's name, and the machine when there is more than one. The
// command's refusal (git's own words among them) is shown in the dialog, word for word.
import { useState } from "preact/hooks";
import { errorText } from "../../api/client";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { ErrorRow } from "../../components/ErrorRow";
import { TextField } from "../../components/TextField";
import type { NewWorktree } from "../../stores/worktrees";
import type { Machine } from "../../stores/workspaces";
import { MachineSelect } from "./MachineSelect";

export function NewWorktreeDialog({ machines, onCreate, onClose }: {
  machines: Machine[];
  onCreate: (machineId: string, worktree: NewWorktree) => Promise<void>;
  onClose: () => void;
}) {
  const [repository, setRepository] = useState("");
  const [branch, setBranch] = useState("");
  const [base, setBase] = useState("");
  const [label, setLabel] = useState("");
  const [machineId, setMachineId] = useState(machines[0]?.id ?? "local");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ready = repository.trim() !== "" && branch.trim() !== "";
  const submit = async (e?: Event) => {
    e?.preventDefault();
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await onCreate(machineId, { repository, branch, base, label });
      onClose();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <Dialog title="New worktree" onClose={() => !busy && onClose()} actions={
      <>
        <Button onClick={onClose} disabled={busy}>Cancel</Button>
        <Button variant="suggested" busy={busy} disabled={!ready} onClick={submit} data-testid="create-worktree">Create</Button>
      </>
    }>
      <form onSubmit={submit} data-testid="new-worktree-form">
        <TextField label="Repository" value={repository} onInput={setRepository} hint="A folder of the git repository on that machine, such as ~/project"
                   data-testid="worktree-repository" data-autofocus />
        <TextField label="New branch" value={branch} onInput={setBranch} data-testid="worktree-branch" />
        <TextField label="Start from" value={base} onInput={setBase} hint="Optional: a branch or commit; the repository's current commit otherwise"
                   data-testid="worktree-base" />
        <TextField label="Workspace name" value={label} onInput={setLabel} hint="Optional: the branch otherwise" />
        <MachineSelect id="new-worktree-machine" machines={machines} value={machineId} onChange={setMachineId} />
        {/* A submit button lets Enter create from any field. */}
        <button type="submit" hidden />
      </form>
      {error ? <ErrorRow error={error} /> : null}
    </Dialog>
  );
}
