// The question before removing a linked worktree: its workspace closes and git removes the
// checkout's folder, never forced, so a worktree with modified or untracked files stays and git's
// refusal is shown in the dialog, word for word. Files git ignores there (".env", "build/") would
// go with the folder: when the worktree holds some, the first answer lists them and the dialog
// stays to ask again; only that second yes names them for deletion. The branch is kept.
import { useRef, useState } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { shownPath } from "../../lib/format";
import { workspaceName, type WorkspaceNode } from "../../lib/workspaces";

export function RemoveWorktreeDialog({ workspace, onRemove, onClose }: {
  workspace: WorkspaceNode;
  // Resolves with null once removed, or with the ignored entries that kept the worktree.
  onRemove: (deleteIgnored: string[]) => Promise<string[] | null>;
  onClose: () => void;
}) {
  const [ignored, setIgnored] = useState<string[] | null>(null);
  // Set when an answer listed ignored entries: the dialog stays open to show them.
  const stay = useRef(false);
  return (
    <ConfirmDialog title={`Remove the worktree of ${workspaceName(workspace)}?`}
                   confirmLabel={ignored ? "Delete them and remove" : "Remove worktree"}
                   onConfirm={async () => {
                     const kept = await onRemove(ignored ?? []);
                     if (kept) {
                       stay.current = true;
                       setIgnored(kept);
                     }
                   }}
                   onClose={() => {
                     if (stay.current) stay.current = false;
                     else onClose();
                   }}>
      Every terminal in the workspace ends, and the folder {workspace.worktree?.path ?? ""} is deleted. Its branch stays in
      the repository. A worktree with changes that are not committed is not removed.
      {ignored ? (
        <div data-testid="worktree-ignored">
          <p>It also holds files that git ignores. Removing the worktree deletes them for good:</p>
          <ul class="discard-losses mono">{ignored.map((p) => <li key={p}>{shownPath(p)}</li>)}</ul>
        </div>
      ) : null}
    </ConfirmDialog>
  );
}
