// The machines whose workspaces this screen shows: this computer by its name, and every machine
// of the catalogue with its target and whether its multiplexer answered. Machines are added,
// renamed, forgotten (the connection dropped) and removed from here; one dialog shows at a time,
// and each action's refusal is shown in its own dialog: a machine that does not answer in the
// check's own words, a failed change in the sentence for its code.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Machine, MachineUnreached } from "../../api/records";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Dialog } from "../../components/Dialog";
import { ErrorRow } from "../../components/ErrorRow";
import { Loading } from "../../components/Loading";
import { RenameDialog } from "../../components/RenameDialog";
import { TextField } from "../../components/TextField";
import { useAction } from "../../components/useAction";
import { addMachine, catalogue, checkMachine, catalogueError, forgetMachine, loadCatalogue, removeMachine, renameMachine } from "../../stores/machines";
import { localLabel } from "../../stores/workspaces";

type View =
  | { kind: "list" }
  | { kind: "add" }
  | { kind: "rename"; machine: Machine }
  | { kind: "forget"; machine: Machine }
  | { kind: "remove"; machine: Machine };

// The machine is checked first, step by step; Cancel and Escape stay live all along and leave the
// catalogue as it was when the check has not passed yet.
function AddMachineDialog({ onClose }: { onClose: () => void }) {
  const [label, setLabel] = useState("");
  const [target, setTarget] = useState("");
  const [session, setSession] = useState("");
  const [unreached, setUnreached] = useState<MachineUnreached | null>(null);
  const closed = useRef(false);
  useEffect(() => () => { closed.current = true; }, []);
  const { busy, error, run } = useAction();
  const close = () => {
    closed.current = true;
    onClose();
  };
  const submit = async (e?: Event) => {
    e?.preventDefault();
    if (busy) return;
    setUnreached(null);
    let added = false;
    await run(async () => {
      const failed = await checkMachine(target, session);
      if (closed.current) return;
      if (failed) {
        setUnreached(failed);
        return;
      }
      await addMachine(label, target, session);
      added = true;
    });
    if (added && !closed.current) close();
  };
  return (
    <Dialog title="Add a machine" onClose={close} actions={
      <>
        <Button onClick={close}>Cancel</Button>
        <Button variant="suggested" busy={busy} disabled={!label.trim() || !target.trim()} onClick={submit} data-testid="add-machine-submit">Add</Button>
      </>
    }>
      <form onSubmit={submit}>
        <TextField label="Name" value={label} onInput={setLabel} hint="How Quillmore shows it" data-autofocus />
        <TextField label="SSH target" value={target} onInput={setTarget} hint="user@host, as you would give it to ssh" />
        <TextField label="Session" value={session} onInput={setSession} hint="Optional: the multiplexer session there (default)" />
        <p class="row-sub">Its multiplexer has to be running there: Quillmore checks before adding it.</p>
        {busy ? <p class="row-sub" role="status" data-testid="add-machine-checking">Checking {target}…</p> : null}
        {unreached ? <div data-kind={unreached.kind} data-testid="add-machine-unreached"><ErrorRow error={unreached.error} /></div> : null}
        {error ? <ErrorRow error={error} /> : null}
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}

function status(m: Machine): { tone: string; text: string } {
  if (!m.enabled) return { tone: "neutral", text: "Turned off" };
  if (m.online) return { tone: "ok", text: m.detail ? `Online · ${m.detail}` : "Online" };
  return { tone: "error", text: m.detail ? `Offline · ${m.detail}` : "Offline" };
}

export function MachinesDialog({ onClose }: { onClose: () => void }) {
  const [view, setView] = useState<View>({ kind: "list" });
  // The button that opened the last of the dialogs above the list (with the place of its row):
  // drawn again, the list gives it the focus back, not to its first control.
  const [opener, setOpener] = useState<{ button: string; kind?: string; row?: number } | null>(null);
  useEffect(() => { void loadCatalogue(); }, []);
  const back = () => setView({ kind: "list" });
  const open = (next: View, button: string, row?: { kind: string; at: number }) => {
    setOpener({ button, kind: row?.kind, row: row?.at });
    setView(next);
  };
  const list = catalogue.value;
  // A row whose machine has gone (removed) hands its place to the same button of the row that now
  // stands there, or of the one before it at the end of the list; with no machine left, to Add.
  const focused = (() => {
    if (!opener || opener.row === undefined || !list || list.some((m) => `${opener.kind} ${m.id}` === opener.button))
      return opener?.button ?? null;
    const m = list[Math.min(opener.row, list.length - 1)];
    return m ? `${opener.kind} ${m.id}` : "add";
  })();
  const reopens = (button: string) => (focused === button ? { "data-autofocus": true } : {});

  if (view.kind === "add") return <AddMachineDialog onClose={back} />;
  if (view.kind === "rename")
    return (
      <RenameDialog
        title={`Rename ${view.machine.label}`}
        label="Name"
        current={view.machine.label}
        onClose={back}
        onRename={(label) => renameMachine(view.machine, label)}
      />
    );
  if (view.kind === "forget")
    return (
      <ConfirmDialog
        title={`Forget the connection to ${view.machine.label}?`}
        confirmLabel="Forget"
        onClose={back}
        onConfirm={() => forgetMachine(view.machine)}>
        Quillmore closes its connection to this machine and connects afresh the next time it reads its workspaces. The
        machine stays in the list, and what runs there keeps running.
      </ConfirmDialog>
    );
  if (view.kind === "remove")
    return (
      <ConfirmDialog
        title={`Remove ${view.machine.label}?`}
        confirmLabel="Remove"
        onClose={back}
        onConfirm={() => removeMachine(view.machine)}>
        It leaves the machine list, and its workspaces no longer show here. What runs there keeps running; you can add
        the machine again later.
      </ConfirmDialog>
    );

  return (
    <Dialog
      title="Machines"
      wide
      onClose={onClose}
      actions={
        <>
          <Button onClick={() => void loadCatalogue()}>Check again</Button>
          <Button
            variant="suggested"
            icon="plus"
            onClick={() => open({ kind: "add" }, "add")}
            data-testid="add-machine"
            {...reopens("add")}>
            Add machine…
          </Button>
        </>
      }>
      <ul class="rows" data-testid="machines">
        <li class="row" data-machine="local">
          <span class="dot tone-ok" aria-hidden="true" />
          <div class="row-text"><span class="row-title">{localLabel.value}</span><span class="row-sub">This computer</span></div>
        </li>
        {(list ?? []).map((m, at) => {
          const s = status(m);
          return (
            <li class="row" key={m.id} data-machine={m.id}>
              <span class={`dot tone-${s.tone}`} aria-hidden="true" />
              <div class="row-text">
                <span class="row-title">{m.label}</span>
                <span class="row-sub">{m.target}{m.session && m.session !== "default" ? ` · session ${m.session}` : ""}</span>
                <span class="row-sub"><span class={`tone-${s.tone}`}>{s.text}</span></span>
              </div>
              {(["rename", "forget", "remove"] as const).map((kind) => {
                const label = kind[0].toUpperCase() + kind.slice(1);
                const button = `${kind} ${m.id}`;
                return (
                  <Button
                    key={kind}
                    variant="flat"
                    aria-label={`${label} ${m.label}`}
                    onClick={() => open({ kind, machine: m }, button, { kind, at })}
                    {...reopens(button)}>
                    {label}
                  </Button>
                );
              })}
            </li>
          );
        })}
      </ul>
      {list === null && !catalogueError.value ? <Loading /> : null}
      {list?.length === 0 ? <p class="row-sub">No other machines yet. Add one that runs the multiplexer to see its workspaces here.</p> : null}
      {catalogueError.value ? <ErrorRow error={catalogueError.value} onRetry={() => void loadCatalogue()} /> : null}
    </Dialog>
  );
}
