// The panes of one workspace in the tree. A workspace with one tab lists its panes directly; one
// with several shows each tab as its own level, with the tab's panes under it and a close that is
// asked first and goes through the close guard.
import { useState } from "preact/hooks";
import { IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { agentName, statusText } from "../../lib/agents";
import { tabName, workspaceName, type PaneNode, type TabNode, type WorkspaceNode } from "../../lib/workspaces";
import { paneTitle } from "../../stores/titles";
import { close } from "../../stores/workspaces";
import type { TerminalTarget } from "./TerminalView";

const tone = (p: PaneNode) => (p.status === "blocked" ? "warn" : p.status === "working" ? "ok" : "neutral");

export function WorkspacePanes({ machineId, workspace, open, onChoose, onClosed }: {
  machineId: string;
  workspace: WorkspaceNode;
  open: TerminalTarget | null;
  onChoose: (t: TerminalTarget) => void;
  // The panes that went with a closed tab.
  onClosed: (paneIds: string[]) => void;
}) {
  const [closing, setClosing] = useState<TabNode | null>(null);
  const panes = (list: PaneNode[]) => (
    <ul class="ws-panes">
      {list.map((p) => {
        const selected = open?.machineId === machineId && open.paneId === p.paneId;
        return (
          <li key={p.paneId}>
            <button type="button" class={`ws-pane${selected ? " selected" : ""}`} data-pane={p.paneId}
                    aria-current={selected ? "true" : undefined}
                    onClick={() => onChoose({ machineId, paneId: p.paneId, terminalId: p.terminalId })}>
              <span class={`dot tone-${tone(p)}`} aria-hidden="true" />
              <span class="ws-pane-name" title={p.name}>{paneTitle(p)}</span>
              {p.agent ? <span class="row-sub">{agentName(p.agent)} · {statusText(p.status)}</span> : null}
            </button>
          </li>
        );
      })}
    </ul>
  );
  if (workspace.tabs.length <= 1) return panes(workspace.panes);
  return (
    <>
      {workspace.tabs.map((t) => (
        <div class="ws-tab" key={t.tabId} data-tab={t.tabId}>
          <div class="ws-tab-head">
            <span class="ws-tab-name">{tabName(t)}</span>
            {t.tabId && t.panes.length ? (
              <IconButton icon="close" label={`Close ${tabName(t)} of ${workspaceName(workspace)}`} onClick={() => setClosing(t)} />
            ) : null}
          </div>
          {panes(t.panes)}
        </div>
      ))}
      {closing ? (
        <ConfirmDialog title={`Close ${tabName(closing)}?`} confirmLabel="Close tab" onClose={() => setClosing(null)}
                       onConfirm={async () => {
                         await close(machineId, "tab", closing.tabId, closing.panes[0]?.terminalId ?? "");
                         onClosed(closing.panes.map((p) => p.paneId));
                       }}>
          Every terminal in it ends, with whatever runs there.
        </ConfirmDialog>
      ) : null}
    </>
  );
}
