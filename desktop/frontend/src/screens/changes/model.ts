// What the changes screen derives from git's status and diff: the staged and unstaged lists, the
// words for git's status letters, the warning before a discard, the branch line and the numbered
// lines of a diff.
import type { ChangedFile, Changes } from "../../api/records";

// The user's words for git's one-letter states.
const LETTERS: Record<string, string> = {
  M: "Modified", A: "Added", D: "Deleted", R: "Renamed", C: "Copied", T: "Type changed",
  U: "Conflict", "?": "Untracked",
};
export function statusLabel(letter: string | null): string {
  if (letter === null) return "";
  return LETTERS[letter] ?? letter;
}

// One row of the screen: a file on one side of the index. A file with staged and unstaged edits
// appears once in each list.
export interface Entry {
  file: ChangedFile;
  staged: boolean;
  letter: string;
}

// Staged entries hold what the next commit takes; unstaged ones what is only in the working tree,
// untracked files and conflicts included (a conflict is settled in the working tree, then staged).
export function entries(files: ChangedFile[]): { staged: Entry[]; unstaged: Entry[] } {
  const staged: Entry[] = [];
  const unstaged: Entry[] = [];
  for (const file of files) {
    const conflict = file.staged === "U" || file.unstaged === "U";
    if (file.staged !== null && !conflict) staged.push({ file, staged: true, letter: file.staged });
    if (conflict) unstaged.push({ file, staged: false, letter: "U" });
    else if (file.unstaged !== null) unstaged.push({ file, staged: false, letter: file.unstaged });
  }
  return { staged, unstaged };
}

// What a discard of these files throws away, one sentence per file. The engine restores tracked
// files from the last commit (index and working tree both), deletes files that only the index
// holds and deletes untracked files and folders: each is named as the loss it is.
export function discardLosses(files: ChangedFile[]): string[] {
  return files.map((f) => {
    if (f.unstaged === "?") {
      return f.path.endsWith("/")
        ? `The folder ${f.path} and everything in it will be deleted. Git does not track it.`
        : `${f.path} will be deleted. Git does not track it, so it cannot be recovered.`;
    }
    if (f.staged === "A" || f.staged === "C") return `${f.path} will be deleted: it was never committed.`;
    if (f.staged === "R" && f.orig_path) {
      return `The rename of ${f.orig_path} to ${f.path} and every edit since the last commit will be lost.`;
    }
    return `Every change to ${f.path} since the last commit, staged or not, will be lost.`;
  });
}

// The paths a discard hands to git: a rename also gives back its old path, so that undoing it
// restores the original file instead of leaving it staged as deleted. Each path is given once.
export function discardPaths(files: ChangedFile[]): string[] {
  const paths = new Set<string>();
  for (const f of files) {
    paths.add(f.path);
    if (f.staged === "R" && f.orig_path) paths.add(f.orig_path);
  }
  return [...paths];
}

// The branch and how it stands against its upstream, as one line.
export function branchLine(c: Pick<Changes, "branch" | "upstream" | "ahead" | "behind">): string {
  const parts = [c.branch ?? "Detached HEAD"];
  if (c.upstream) {
    const counts = [c.ahead ? `${c.ahead} ahead` : "", c.behind ? `${c.behind} behind` : ""].filter(Boolean);
    parts.push(counts.length ? `${counts.join(", ")} of ${c.upstream}` : `up to date with ${c.upstream}`);
  }
  return parts.join(" · ");
}

export type DiffKind = "meta" | "hunk" | "add" | "del" | "ctx" | "note";
export interface DiffLine {
  kind: DiffKind;
  text: string;
  // The line's number in the old and the new file, where it has one there.
  old: number | null;
  new: number | null;
}

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

// Splits a unified diff into lines numbered as the old and the new file count them. Header lines
// before the first hunk are "meta"; a "\ No newline" remark is a "note" and counts in neither.
export function diffLines(text: string): DiffLine[] {
  const out: DiffLine[] = [];
  let oldNo = 0;
  let newNo = 0;
  let inHunk = false;
  const lines = text.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  for (const line of lines) {
    const hunk = HUNK.exec(line);
    if (hunk) {
      oldNo = Number(hunk[1]);
      newNo = Number(hunk[2]);
      inHunk = true;
      out.push({ kind: "hunk", text: line, old: null, new: null });
    } else if (!inHunk || line.startsWith("diff --git ")) {
      inHunk = false;
      out.push({ kind: "meta", text: line, old: null, new: null });
    } else if (line.startsWith("+")) {
      out.push({ kind: "add", text: line, old: null, new: newNo++ });
    } else if (line.startsWith("-")) {
      out.push({ kind: "del", text: line, old: oldNo++, new: null });
    } else if (line.startsWith("\\")) {
      out.push({ kind: "note", text: line, old: null, new: null });
    } else {
      out.push({ kind: "ctx", text: line, old: oldNo++, new: newNo++ });
    }
  }
  return out;
}

// The file's place on disk for the editor: the repository's top folder joined with git's path.
export function filePath(root: string, path: string): string {
  return root.replace(/\/+$/, "") + "/" + path.replace(/\/+$/, "");
}
