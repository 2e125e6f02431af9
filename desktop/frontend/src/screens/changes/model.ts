// What the changes screen derives from git's status and diff: the staged and unstaged lists, the
// words for git's status letters, the warning before a discard, the branch line and the numbered
// lines of a diff.
import type { ChangedFile, Changes } from "../../api/records";
import { shownPath } from "../../lib/format";

// What the screen shows for a failed status read: the text, and whether trying again can help
// (it cannot for a folder that is not there: choosing another one can).
export interface StatusFailure {
  text: string;
  retry: boolean;
}
export function statusFailure(code: string, text: string, folder: string): StatusFailure {
  if (code === "folder_missing") return { text: `The folder ${folder} does not exist`, retry: false };
  if (code === "not_a_repository") return { text: `The folder ${folder} is not inside a git repository`, retry: false };
  if (code === "error") return { text, retry: true };
  return { text: `The changes in ${folder} could not be read: ${withNextStep(code, text)}`, retry: true };
}

// What the user asked of git when it failed.
export type ChangeAction = "stage" | "unstage" | "commit" | "discard" | "diff";
const DOING: Record<ChangeAction, (subject: string) => string> = {
  stage: (f) => `Staging in ${f} failed`,
  unstage: (f) => `Unstaging in ${f} failed`,
  commit: (f) => `The commit in ${f} failed`,
  discard: (f) => `Discarding in ${f} failed`,
  diff: (p) => `The changes of ${p} could not be shown`,
};
// The command's text followed by the step that helps, by its code: git's own words are kept as
// they are, since they name the file and the cause.
function withNextStep(code: string, text: string): string {
  switch (code) {
    case "folder_missing":
      return "the folder does not exist any more. Choose another folder.";
    case "not_a_repository":
      return "the folder is not inside a git repository any more. Choose another folder.";
    case "refused":
      return `${text}. Nothing was changed.`;
    case "tool_failed":
      return `git says: ${text}`;
    case "timeout":
      return `${text}. Try again; a slow hook or a large repository may need a second try.`;
    case "unreachable":
      return `${text}. Check that the machine is on and reachable, then try again.`;
    case "not_installed":
      return `${text}. Install it there, then try again.`;
    case "not_found":
      return `${text}. It is no longer among your machines; choose a project on another one.`;
    default:
      return text;
  }
}
// The sentence for a failed action of the screen: what failed, where (the folder, or the file for
// a diff), and git's or the engine's words with the next step. Decided by the code only.
export function actionFailure(action: ChangeAction, code: string, text: string, subject: string): string {
  return `${DOING[action](subject)}: ${withNextStep(code, text)}`;
}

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

// A rename, staged or made in the working tree (the old file gone, the new one added with intent
// to add): its discard brings the old file back.
const renamed = (f: ChangedFile): boolean => (f.staged === "R" || f.unstaged === "R") && f.orig_path !== null;

// What a discard of these files throws away, one sentence per file. The engine restores tracked
// files from the last commit (index and working tree both), deletes files that only the index
// holds and deletes untracked files and folders: each is named as the loss it is. A file added
// with intent to add (nothing staged, "A" in the working tree) holds nothing git could give back,
// so it goes as an untracked file does.
export function discardLosses(files: ChangedFile[]): string[] {
  return files.map((f) => {
    const path = shownPath(f.path);
    if (f.unstaged === "?" || (f.staged === null && f.unstaged === "A")) {
      return path.endsWith("/")
        ? `The folder ${path} and everything in it will be deleted. Git does not track it.`
        : `${path} will be deleted. Git does not track it, so it cannot be recovered.`;
    }
    if (f.staged === "A" || f.staged === "C") return `${path} will be deleted: it was never committed.`;
    if (renamed(f)) {
      return `The rename of ${shownPath(f.orig_path!)} to ${path} and every edit since the last commit will be lost.`;
    }
    return `Every change to ${path} since the last commit, staged or not, will be lost.`;
  });
}

// The paths a discard hands to git, each once, as the engine named them. A rename gives its new
// path only: the engine brings the old file back itself, and refuses when something else now
// stands at the old name (a file made there again, listed apart), which naming the old path too
// would have overwritten as if the user had chosen it.
export function discardPaths(files: ChangedFile[]): string[] {
  return [...new Set(files.map((f) => f.path))];
}

// The paths a stage (`on`) or unstage hands to git: a rename on that side also gives its old path,
// whose deletion is the other half of the rename. Unstaging the new path alone would leave the old
// file's deletion staged, for the next commit to take without the new file; staging it alone
// would leave the old file in the index. Each path is given once.
export function stagePaths(files: ChangedFile[], on: boolean): string[] {
  const paths = new Set<string>();
  for (const f of files) {
    paths.add(f.path);
    if (f.orig_path !== null && (on ? f.unstaged : f.staged) === "R") paths.add(f.orig_path);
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

const HUNK = /@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/y;
const KINDS: DiffKind[] = ["meta", "hunk", "add", "del", "ctx", "note"];
const META = 0, HUNK_ROW = 1, ADD = 2, DEL = 3, CTX = 4, NOTE = 5;  // indexes of KINDS
const PLUS = 43, MINUS = 45, BACKSLASH = 92, AT = 64, D = 100;  // the first characters that decide

// The lines of a unified diff, numbered as the old and the new file count them. Header lines
// before the first hunk are "meta"; a "\ No newline" remark is a "note" and counts in neither.
// Finding where the lines start is one pass over the text; numbering runs only as far as it has
// been asked (`numberThrough`, or `line` for a row not numbered yet) and keeps no text of its own,
// so a diff of tens of thousands of lines shows its first rows at once and the rest can be
// numbered a slice at a time.
export class DiffRows {
  readonly count: number;
  // Where line i starts; starts[i + 1] - 1 is where it ends (its line feed, real or not).
  private readonly starts: Uint32Array;
  private readonly kinds: Uint8Array;
  // The numbers in the old and the new file, read only for the kinds that have them.
  private readonly olds: Uint32Array;
  private readonly news: Uint32Array;
  private numbered = 0;
  private oldNo = 0;
  private newNo = 0;
  private inHunk = false;

  constructor(private readonly text: string) {
    let breaks = 0;
    for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) breaks++;
    // A text that ends in a line feed (or is empty) has no line after its last one.
    const lastStart = breaks ? text.lastIndexOf("\n") + 1 : 0;
    this.count = lastStart === text.length ? breaks : breaks + 1;
    this.starts = new Uint32Array(this.count + 1);
    let i = 1;
    for (let at = text.indexOf("\n"); at >= 0 && i <= this.count; at = text.indexOf("\n", at + 1)) this.starts[i++] = at + 1;
    if (i <= this.count) this.starts[i] = text.length + 1;
    this.kinds = new Uint8Array(this.count);
    this.olds = new Uint32Array(this.count);
    this.news = new Uint32Array(this.count);
  }

  // How many lines, from the first, have their numbers.
  get numberedCount(): number {
    return this.numbered;
  }

  // Numbers every line before `end`.
  numberThrough(end: number): void {
    const text = this.text;
    for (let i = this.numbered, stop = Math.min(end, this.count); i < stop; i++) {
      const at = this.starts[i]!;
      const c = text.charCodeAt(at);
      HUNK.lastIndex = at;
      const hunk = c === AT ? HUNK.exec(text) : null;
      let kind: number;
      if (hunk) {
        this.oldNo = Number(hunk[1]);
        this.newNo = Number(hunk[2]);
        this.inHunk = true;
        kind = HUNK_ROW;
      } else if (!this.inHunk || (c === D && text.startsWith("diff --git ", at))) {
        this.inHunk = false;
        kind = META;
      } else if (c === PLUS) {
        kind = ADD;
        this.news[i] = this.newNo++;
      } else if (c === MINUS) {
        kind = DEL;
        this.olds[i] = this.oldNo++;
      } else if (c === BACKSLASH) {
        kind = NOTE;
      } else {
        kind = CTX;
        this.olds[i] = this.oldNo++;
        this.news[i] = this.newNo++;
      }
      this.kinds[i] = kind;
      this.numbered = i + 1;
    }
  }

  // Line i (0 ≤ i < count) with its numbers.
  line(i: number): DiffLine {
    if (i >= this.numbered) this.numberThrough(i + 1);
    const kind = this.kinds[i]!;
    const numbers = kind === ADD || kind === DEL || kind === CTX;
    return {
      kind: KINDS[kind]!,
      text: this.text.slice(this.starts[i], this.starts[i + 1]! - 1),
      old: numbers && kind !== ADD ? this.olds[i]! : null,
      new: numbers && kind !== DEL ? this.news[i]! : null,
    };
  }
}

// The file's place on disk for the editor: the repository's top folder joined with git's path.
export function filePath(root: string, path: string): string {
  return root.replace(/\/+$/, "") + "/" + path.replace(/\/+$/, "");
}
