// Workspaces: every machine's workspaces and panes with the agent in each, and a live terminal
// on the chosen pane. The open pane survives a page reload (the shell releases every terminal
// when the page loads, and the view opens it again). A notice's pane arrives as route parameters.
import { useEffect, useMemo, useState } from "preact/hooks";
import { Button, IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { RenameDialog } from "../../components/RenameDialog";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Segmented } from "../../components/Segmented";
import { workspaceName, type PaneNode, type SwitchEntry, type WorkspaceNode } from "../../lib/workspaces";
import { link, linkError } from "../../stores/agents";
import { refreshTick } from "../../stores/refresh";
import { paneTitle } from "../../stores/titles";
import {
  close, createTab, createWorkspace, load, machineErrors, machines, noTabs, renamePane, renameWorkspace, splitPane, workspaces,
} from "../../stores/workspaces";
import { createWorktree, removeWorktree } from "../../stores/worktrees";
import { MachinesDialog } from "./MachinesDialog";
import { NewWorkspaceDialog } from "./NewWorkspaceDialog";
import { NewWorktreeDialog } from "./NewWorktreeDialog";
import { QuickSwitcher } from "./QuickSwitcher";
import { RemoveWorktreeDialog } from "./RemoveWorktreeDialog";
import { TerminalView, type TerminalMode, type TerminalTarget } from "./TerminalView";
import { WaitingQuestion } from "./WaitingQuestion";
import { WorkspacePanes } from "./WorkspacePanes";

const OPEN_KEY = "tamberly.workspaces.open";

function remembered(): TerminalTarget | null {
  try {
    const v = JSON.parse(sessionStorage.getItem(OPEN_KEY) ?? "null") as TerminalTarget | null;
    return v && typeof v.machineId === "string" && typeof v.paneId === "string" && typeof v.terminalId === "string" ? v : null;
  } catch {
    return null;
  }
}

type Pending =
  | { kind: "new" }
  | { kind: "switch" }
  | { kind: "machines" }
  | { kind: "rename-workspace"; machineId: string; workspace: WorkspaceNode }
  | { kind: "rename-pane"; machineId: string; pane: PaneNode }
  | { kind: "close-workspace"; machineId: string; workspace: WorkspaceNode }
  | { kind: "close-pane"; machineId: string; pane: PaneNode }
  | { kind: "new-worktree" }
  | { kind: "remove-worktree"; machineId: string; workspace: WorkspaceNode };

export function Workspaces({ params }: { params?: Record<string, string> }) {
  const [open, setOpen] = useState<TerminalTarget | null>(remembered);
  const [mode, setMode] = useState<TerminalMode>("control");
  const [generation, setGeneration] = useState(0);
  // `start: "new"` opens the new-workspace dialog, whose workspace opens a terminal.
  const [pending, setPending] = useState<Pending | null>(params?.start === "new" ? { kind: "new" } : null);
  const [actionError, setActionError] = useState<string | null>(null);
  const all = workspaces.value;

  // Refresh (F5, Ctrl+R) lists the machines again and reads those whose stream is not live.
  const tick = refreshTick.value;
  useEffect(() => {
    void load();
  }, [tick]);

  const choose = (t: TerminalTarget | null) => {
    setOpen(t);
    setMode("control");
    setActionError(null);
    if (t) sessionStorage.setItem(OPEN_KEY, JSON.stringify(t));
    else sessionStorage.removeItem(OPEN_KEY);
  };

  // A notice's pane: opened once its machine's tree knows the pane's terminal.
  useEffect(() => {
    if (!params?.pane) return;
    const machineId = params.machine || "local";
    for (const w of all.get(machineId) ?? [])
      for (const p of w.panes)
        if (p.paneId === params.pane && (open?.paneId !== p.paneId || open.machineId !== machineId))
          choose({ machineId, paneId: p.paneId, terminalId: p.terminalId });
  }, [params?.pane, params?.machine, all]);

  // Ctrl+Shift+K: the quick switcher, also while a terminal has the keyboard. A dialog already
  // open keeps the keyboard, and what was typed in it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && e.code === "KeyK" && !document.querySelector("[role=dialog]")) {
        e.preventDefault();
        e.stopPropagation();
        setPending({ kind: "switch" });
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const entries = useMemo(() => {
    const out: SwitchEntry[] = [];
    for (const m of machines.value)
      for (const w of all.get(m.id) ?? [])
        for (const pane of w.panes) out.push({ machineId: m.id, machineLabel: m.label, workspace: workspaceName(w), pane });
    return out;
  }, [all, machines.value]);

  const current = open ? entries.find((e) => e.machineId === open.machineId && e.pane.paneId === open.paneId) : undefined;
  const act = (work: () => Promise<unknown>) => {
    setActionError(null);
    work().catch((e) => setActionError(String(e)));
  };
  const empty = entries.length === 0;

  return (
    <div class="screen screen-workspaces" data-testid="workspaces">
      <ScreenHeader title="Workspaces">
        <Button onClick={() => setPending({ kind: "switch" })} disabled={empty} title="Go to a pane (Ctrl+Shift+K)">Go to pane…</Button>
        <Button icon="changes" onClick={() => setPending({ kind: "new-worktree" })} data-testid="new-worktree">New worktree</Button>
        <Button onClick={() => setPending({ kind: "machines" })} data-testid="machines-button">Machines…</Button>
        <Button variant="suggested" icon="plus" onClick={() => setPending({ kind: "new" })} data-testid="new-workspace">New workspace</Button>
      </ScreenHeader>
      {link.value !== "live" && linkError.value ? <ErrorRow error={linkError.value} /> : null}
      <div class="ws-layout">
        <nav class="ws-tree" aria-label="Workspaces">
          {machines.value.map((m) => (
            <div class="ws-machine" key={m.id} data-machine={m.id}>
              <h2 class="ws-machine-name">{m.label}{m.id !== "local" && !m.online ? <span class="row-sub" title={m.detail || undefined}> · offline</span> : null}</h2>
              {machineErrors.value.get(m.id) ? <p class="ws-error">{machineErrors.value.get(m.id)}</p> : null}
              {(all.get(m.id) ?? []).map((w) => (
                <div class="ws-workspace" key={w.workspaceId} data-workspace={w.workspaceId}>
                  <div class="ws-workspace-head">
                    <span class="ws-workspace-name">{workspaceName(w)}</span>
                    {w.worktree ? <span class="row-sub" title={w.worktree.path}>{w.worktree.repo}{w.worktree.linked ? " (worktree)" : ""}</span> : null}
                    <IconButton icon="more" label={`Rename ${workspaceName(w)}`} onClick={() => setPending({ kind: "rename-workspace", machineId: m.id, workspace: w })} />
                    {w.worktree?.linked ? (
                      <IconButton icon="trash" label={`Remove worktree ${workspaceName(w)}`}
                                  onClick={() => setPending({ kind: "remove-worktree", machineId: m.id, workspace: w })} />
                    ) : null}
                    <IconButton icon="close" label={`Close ${workspaceName(w)}`} onClick={() => setPending({ kind: "close-workspace", machineId: m.id, workspace: w })} />
                  </div>
                  <WorkspacePanes machineId={m.id} workspace={w} open={open} onChoose={choose}
                                  onClosed={(ids) => { if (open?.machineId === m.id && ids.includes(open.paneId)) choose(null); }} />
                </div>
              ))}
            </div>
          ))}
        </nav>
        <div class="ws-main">
          {open ? (
            <>
              <div class="ws-pane-head">
                <span class="ws-pane-title" title={current?.pane.name}>{current ? `${current.workspace} · ${paneTitle(current.pane)}` : open.paneId}</span>
                <Segmented label="Terminal mode" value={mode} onChange={setMode} options={[
                  { value: "control", label: "Control" }, { value: "observe", label: "Watch" }, { value: "takeover", label: "Take over" },
                ]} />
                {current ? (
                  <>
                    <Button
                      variant="flat"
                      onClick={() =>
                        setPending({ kind: "rename-pane", machineId: open.machineId, pane: current.pane })
                      }>
                      Rename
                    </Button>
                    <Button
                      variant="flat"
                      onClick={() =>
                        act(async () => {
                          const made = await splitPane(open.machineId, open.paneId);
                          if (made) choose({ machineId: open.machineId, ...made });
                        })
                      }>
                      New pane
                    </Button>
                    <Button
                      variant="flat"
                      data-testid="new-tab"
                      unavailable={noTabs.value.get(open.machineId)}
                      onClick={() =>
                        act(async () => {
                          const w = all
                            .get(open.machineId)
                            ?.find((ws) => ws.panes.some((p) => p.paneId === open.paneId));
                          const made = w ? await createTab(open.machineId, w.workspaceId) : null;
                          if (made) choose({ machineId: open.machineId, ...made });
                        })
                      }>
                      New tab
                    </Button>
                    <Button
                      variant="flat"
                      onClick={() => setPending({ kind: "close-pane", machineId: open.machineId, pane: current.pane })}>
                      Close
                    </Button>
                  </>
                ) : null}
                <Button variant="flat" onClick={() => setGeneration((g) => g + 1)}>Reconnect</Button>
              </div>
              {actionError ? <ErrorRow error={actionError} /> : null}
              {current?.pane.status === "blocked" && current.pane.agent ? (
                <WaitingQuestion machineId={open.machineId} pane={current.pane} />
              ) : null}
              <TerminalView key={`${open.machineId}/${open.terminalId}`} target={open} mode={mode} generation={generation} />
            </>
          ) : (
            <EmptyState level={2} icon="workspaces" title={empty ? "No workspaces yet" : "No terminal open"}
                        actions={<Button variant="suggested" onClick={() => setPending({ kind: "new" })}>New workspace</Button>}>
              {empty
                ? link.value === "live" || link.value === "idle"
                  ? "A workspace holds terminals where you run agents. Create one to open a terminal."
                  : link.value === "connecting" && !linkError.value
                    ? "Connecting to the terminal multiplexer…"
                    : `Quillmore is not connected to its terminal multiplexer${linkError.value ? ": " + linkError.value : "."}`
                : "Choose a pane on the left to open its terminal."}
            </EmptyState>
          )}
        </div>
      </div>
      {pending?.kind === "new" ? (
        <NewWorkspaceDialog machines={machines.value} onClose={() => setPending(null)} onCreate={async (machineId, label) => {
          const made = await createWorkspace(machineId, label);
          if (made) choose({ machineId, ...made });
        }} />
      ) : null}
      {pending?.kind === "new-worktree" ? (
        <NewWorktreeDialog machines={machines.value} onClose={() => setPending(null)} onCreate={async (machineId, worktree) => {
          const made = await createWorktree(machineId, worktree);
          if (made) choose({ machineId, ...made });
        }} />
      ) : null}
      {pending?.kind === "remove-worktree" ? (
        <RemoveWorktreeDialog workspace={pending.workspace} onClose={() => setPending(null)} onRemove={async (deleteIgnored) => {
          const kept = await removeWorktree(pending.machineId, pending.workspace.workspaceId, deleteIgnored);
          if (kept) return kept;
          if (open && pending.workspace.panes.some((p) => p.paneId === open.paneId && open.machineId === pending.machineId)) choose(null);
          return null;
        }} />
      ) : null}
      {pending?.kind === "machines" ? <MachinesDialog onClose={() => setPending(null)} /> : null}
      {pending?.kind === "switch" ? (
        <QuickSwitcher entries={entries} onClose={() => setPending(null)}
                       onPick={(e) => { setPending(null); choose({ machineId: e.machineId, paneId: e.pane.paneId, terminalId: e.pane.terminalId }); }} />
      ) : null}
      {pending?.kind === "rename-workspace" ? (
        <RenameDialog title="Rename workspace" label="Name" current={pending.workspace.label} onClose={() => setPending(null)}
                      onRename={(name) => renameWorkspace(pending.machineId, pending.workspace.workspaceId, name)} />
      ) : null}
      {pending?.kind === "rename-pane" ? (
        <RenameDialog title="Rename pane" label="Name" current={pending.pane.label} onClose={() => setPending(null)}
                      onRename={(name) => renamePane(pending.machineId, pending.pane.paneId, name)} />
      ) : null}
      {pending?.kind === "close-workspace" ? (
        <ConfirmDialog title={`Close ${workspaceName(pending.workspace)}?`} confirmLabel="Close workspace" onClose={() => setPending(null)}
                       onConfirm={async () => {
                         await close(pending.machineId, "workspace", pending.workspace.workspaceId, pending.workspace.panes[0]?.terminalId ?? "");
                         if (open && pending.workspace.panes.some((p) => p.paneId === open.paneId && open.machineId === pending.machineId)) choose(null);
                       }}>
          Every terminal in it ends, with whatever runs there.
        </ConfirmDialog>
      ) : null}
      {pending?.kind === "close-pane" ? (
        <ConfirmDialog title={`Close ${pending.pane.name}?`} confirmLabel="Close pane" onClose={() => setPending(null)}
                       onConfirm={async () => {
                         await close(pending.machineId, "pane", pending.pane.paneId, pending.pane.terminalId);
                         if (open?.paneId === pending.pane.paneId && open.machineId === pending.machineId) choose(null);
                       }}>
          Its terminal ends, with whatever runs there.
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
