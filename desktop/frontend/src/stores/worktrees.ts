// Git worktrees as workspaces: a new linked worktree with its workspace, and the removal of one.
// Both go through the multiplexer's guarded call; a failure rejects with the command's own text,
// git's words included (a worktree with unsaved changes is never removed, nor one holding files
// git ignores until the user has seen them and agreed).
import { call } from "../api/client";
import type { Json } from "../api/records";
import { machineArg, refresh } from "./workspaces";

export interface NewWorktree {
  repository: string;  // any folder of the repository, on the chosen machine
  branch: string;      // the new branch
  base: string;        // where the branch starts; empty: the repository's current commit
  label: string;       // the workspace's name; empty: the branch
}

// Creates the worktree and its workspace; resolves with the terminal of its first pane.
export async function createWorktree(machineId: string, w: NewWorktree): Promise<{ paneId: string; terminalId: string } | null> {
  const params: Record<string, Json> = { path: w.repository.trim(), branch: w.branch.trim() };
  if (w.base.trim()) params.base = w.base.trim();
  if (w.label.trim()) params.label = w.label.trim();
  try {
    const result = (await call("mulvo_call", { machine: machineArg(machineId), method: "worktree.create", params })) as
      { root_pane?: { pane_id?: string; terminal_id?: string } } | null;
    const root = result?.root_pane;
    return root?.pane_id && root.terminal_id ? { paneId: root.pane_id, terminalId: root.terminal_id } : null;
  } finally {
    void refresh(machineId);
  }
}

// Closes a linked worktree's workspace and removes the worktree; its branch stays. Resolves with
// null once it is gone, or with the entries git ignores there (".env", "build/") when the
// worktree was kept because removing it would delete some that `deleteIgnored` did not name.
export async function removeWorktree(machineId: string, workspaceId: string, deleteIgnored: string[] = []): Promise<string[] | null> {
  const params: Record<string, Json> = { workspace_id: workspaceId };
  if (deleteIgnored.length) params.delete_ignored = deleteIgnored;
  try {
    const result = (await call("mulvo_call", { machine: machineArg(machineId), method: "worktree.remove", params })) as
      { removed?: boolean; ignored?: string[] } | null;
    return result?.removed === false ? result.ignored ?? [] : null;
  } finally {
    void refresh(machineId);
  }
}
