// The question before removing a linked worktree: its workspace closes and git removes the
// checkout's folder, never forced, so a worktree with modified or untracked files stays and git's
// refusal is shown in the dialog, word for word. The branch is kept.
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { workspaceName, type WorkspaceNode } from "../../lib/workspaces";

export function RemoveWorktreeDialog({ workspace, onRemove, onClose }: {
  workspace: WorkspaceNode;
  onRemove: () => Promise<void>;
  onClose: () => void;
}) {
  return (
    <ConfirmDialog title={`Remove the worktree of ${workspaceName(workspace)}?`} confirmLabel="Remove worktree"
                   onConfirm={onRemove} onClose={onClose}>
      Every terminal in the workspace ends, and the folder {workspace.worktree?.path ?? ""} is deleted. Its branch stays in
      the repository. A worktree with changes that are not committed is not removed.
    </ConfirmDialog>
  );
}
