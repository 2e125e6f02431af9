import assert from "node:assert/strict";
import { test } from "node:test";
import type { ChangedFile } from "../../api/records";
import {
  actionFailure,
  branchLine,
  DiffRows,
  discardLosses,
  discardPaths,
  entries,
  filePath,
  stagePaths,
  statusFailure,
} from "./model";

const file = (path: string, staged: string | null, unstaged: string | null, orig_path: string | null = null): ChangedFile =>
  ({ path, orig_path, staged, unstaged, added: 0, removed: 0, binary: false });

test("files sort into the staged and unstaged lists", () => {
  const { staged, unstaged } = entries([
    file("both.txt", "M", "M"),
    file("index.txt", "A", null),
    file("tree.txt", null, "D"),
    file("new.txt", null, "?"),
    file("clash.txt", "U", "U"),
  ]);
  assert.deepEqual(staged.map((e) => [e.file.path, e.letter]), [["both.txt", "M"], ["index.txt", "A"]]);
  assert.deepEqual(unstaged.map((e) => [e.file.path, e.letter]),
    [["both.txt", "M"], ["tree.txt", "D"], ["new.txt", "?"], ["clash.txt", "U"]]);
});

test("the discard warning names what each file loses", () => {
  const cases: [ChangedFile, RegExp][] = [
    [file("notes.txt", null, "?"), /^notes\.txt will be deleted\. Git does not track it/],
    [file("build/", null, "?"), /^The folder build\/ and everything in it will be deleted/],
    [file("fresh.c", "A", "M"), /^fresh\.c will be deleted: it was never committed/],
    [file("b.txt", "R", null, "a.txt"), /^The rename of a\.txt to b\.txt/],
    [file("main.c", "M", "M"), /^Every change to main\.c since the last commit, staged or not/],
    [file("gone.c", null, "D"), /^Every change to gone\.c/],
    // Added with intent to add: never committed, so deleted like an untracked file.
    [file("new.txt", null, "A"), /^new\.txt will be deleted\. Git does not track it, so it cannot be recovered\.$/],
    [file("b.txt", null, "R", "a.txt"), /^The rename of a\.txt to b\.txt/],
    [file("caf\u0000E9.txt", null, "?"), /^caf\uFFFD\.txt will be deleted/],
  ];
  for (const [f, want] of cases) assert.match(discardLosses([f])[0]!, want, f.path);
});

test("staging or unstaging a rename takes its old path with it, on that side only", () => {
  const cases: [name: string, files: ChangedFile[], on: boolean, want: string[]][] = [
    ["a staged rename unstaged", [file("b.txt", "R", null, "a.txt")], false, ["b.txt", "a.txt"]],
    ["a staged rename edited since, unstaged", [file("b.txt", "R", "M", "a.txt")], false, ["b.txt", "a.txt"]],
    // Its old path is in neither the index nor the tree: git would refuse it.
    ["a staged rename's later edit staged", [file("b.txt", "R", "M", "a.txt")], true, ["b.txt"]],
    ["a rename in the tree staged", [file("b.txt", null, "R", "a.txt")], true, ["b.txt", "a.txt"]],
    ["a copy unstaged", [file("c.txt", "C", null, "a.txt")], false, ["c.txt"]],
    [
      "a list naming the old path too",
      [file("b.txt", "R", null, "a.txt"), file("a.txt", null, "?"), file("d.txt", "M", null)],
      false,
      ["b.txt", "a.txt", "d.txt"],
    ],
  ];
  for (const [name, files, on, want] of cases) assert.deepEqual(stagePaths(files, on), want, name);
});

test("discarding a rename names its new path only, and the old one when it was chosen apart", () => {
  // The engine brings the old file back; naming it would overwrite a file made again at that name.
  assert.deepEqual(discardPaths([file("b.txt", "R", null, "a.txt"), file("c.txt", null, "M")]), ["b.txt", "c.txt"]);
  assert.deepEqual(discardPaths([file("b.txt", "R", "M", "a.txt"), file("a.txt", null, "?")]), ["b.txt", "a.txt"]);
  // A rename made in the working tree too, and an escaped name goes as it came.
  const inWorkingTree = [file("b.txt", null, "R", "a.txt"), file("\u0000FF.txt", null, "?")];
  assert.deepEqual(discardPaths(inWorkingTree), ["b.txt", "\u0000FF.txt"]);
});

test("the branch line says where the branch stands", () => {
  const cases: [Parameters<typeof branchLine>[0], string][] = [
    [{ branch: "main", upstream: null, ahead: 0, behind: 0 }, "main"],
    [{ branch: "main", upstream: "origin/main", ahead: 0, behind: 0 }, "main · up to date with origin/main"],
    [{ branch: "topic", upstream: "origin/topic", ahead: 2, behind: 1 }, "topic · 2 ahead, 1 behind of origin/topic"],
    [{ branch: null, upstream: null, ahead: 0, behind: 0 }, "Detached HEAD"],
  ];
  for (const [c, want] of cases) assert.equal(branchLine(c), want);
});

// Every line of a diff, read in the given order of rows (first to last unless told).
const diffLines = (text: string, order?: number[]) => {
  const rows = new DiffRows(text);
  const out = new Array(rows.count);
  for (const i of order ?? out.keys()) out[i] = rows.line(i);
  return out;
};

test("diff lines carry their numbers in the old and the new file", () => {
  const text = [
    "diff --git a/f b/f", "index 1..2 100644", "--- a/f", "+++ b/f",
    "@@ -3,3 +3,4 @@ fn", " keep", "-old", "+new", "+more", " tail", "\\ No newline at end of file",
    "@@ -20 +21 @@", "-x", "+y", "",
  ].join("\n");
  const got = diffLines(text).map((l) => [l.kind, l.old, l.new]);
  assert.deepEqual(got, [
    ["meta", null, null], ["meta", null, null], ["meta", null, null], ["meta", null, null],
    ["hunk", null, null], ["ctx", 3, 3], ["del", 4, null], ["add", null, 4], ["add", null, 5], ["ctx", 5, 6],
    ["note", null, null], ["hunk", null, null], ["del", 20, null], ["add", null, 21],
  ]);
  // A second file's header inside one text is not read as removed and added lines.
  const two = diffLines("@@ -1 +1 @@\n-a\n+b\ndiff --git a/g b/g\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-c\n+d");
  assert.deepEqual(two.slice(3, 6).map((l) => l.kind), ["meta", "meta", "meta"]);
  assert.deepEqual(diffLines(""), []);
  // A row drawn before those above it (the view scrolled to the end first) is numbered the same.
  const some = [13, 6, 0, 12, 7];
  const late = diffLines(text, some);
  assert.deepEqual(some.map((i) => [late[i].kind, late[i].old, late[i].new]), some.map((i) => got[i]));
});

test("diff lines are the text's lines, with or without a final line feed", () => {
  const cases: [string, string[]][] = [
    ["", []], ["\n", [""]], ["a", ["a"]], ["a\n", ["a"]], ["a\n\nb", ["a", "", "b"]], ["a\nb\n\n", ["a", "b", ""]],
    ["@@ -1 +1 @@\n-é€\n+x\r", ["@@ -1 +1 @@", "-é€", "+x\r"]],
  ];
  for (const [text, want] of cases) assert.deepEqual(diffLines(text).map((l) => l.text), want, JSON.stringify(text));
});

test("an editor path joins the top folder and git's path", () => {
  assert.equal(filePath("/home/me/project", "src/a.c"), "/home/me/project/src/a.c");
  assert.equal(filePath("/home/me/project/", "build/"), "/home/me/project/build");
});

test("a missing folder is named and offers another folder; other failures a retry", () => {
  const cases: [code: string, text: string, want: ReturnType<typeof statusFailure>][] = [
    ["folder_missing", "cwd must be an absolute folder", { text: "The folder ~/gone does not exist", retry: false }],
    ["error", "fatal: unsafe repository", { text: "fatal: unsafe repository", retry: true }],
    // The wording alone decides nothing.
    ["error", "cwd must be an absolute folder", { text: "cwd must be an absolute folder", retry: true }],
  ];
  for (const [code, text, want] of cases) assert.deepEqual(statusFailure(code, text, "~/gone"), want, code + " " + text);
});

test("a failed status read or action names the folder or file and the step that helps, by its code", () => {
  const status: [code: string, text: string, want: ReturnType<typeof statusFailure>][] = [
    ["not_a_repository", "Not inside a git repository", { text: "The folder ~/p is not inside a git repository", retry: false }],
    ["tool_failed", "fatal: bad object HEAD", { text: "The changes in ~/p could not be read: git says: fatal: bad object HEAD", retry: true }],
    ["unreachable", "ssh: connect to host m port 22: No route to host",
      { text: "The changes in ~/p could not be read: ssh: connect to host m port 22: No route to host. Check that the machine is on and reachable, then try again.", retry: true }],
  ];
  for (const [code, text, want] of status) assert.deepEqual(statusFailure(code, text, "~/p"), want, code);
  const actions: [Parameters<typeof actionFailure>, string][] = [
    [
      ["commit", "tool_failed", "nothing to commit, working tree clean", "~/p"],
      "The commit in ~/p failed: git says: nothing to commit, working tree clean",
    ],
    [
      ["commit", "invalid_input", "Commit message is empty", "~/p"],
      "The commit in ~/p failed: Commit message is empty",
    ],
    [
      ["discard", "refused", "Cannot discard d/a.txt: restoring it would delete d", "~/p"],
      "Discarding in ~/p failed: Cannot discard d/a.txt: restoring it would delete d. Nothing was changed.",
    ],
    [
      ["stage", "folder_missing", "cwd must be an absolute folder", "~/gone"],
      "Staging in ~/gone failed: the folder does not exist any more. Choose another folder.",
    ],
    [
      ["unstage", "timeout", "git timed out after 10 s", "~/p"],
      "Unstaging in ~/p failed: git timed out after 10 s. Try again; a slow hook or a large repository may need a second try.",
    ],
    [
      ["diff", "not_installed", "git: No such file or directory", "a.txt"],
      "The changes of a.txt could not be shown: git: No such file or directory. Install it there, then try again.",
    ],
    // The project's machine, when it cannot be used.
    [
      ["stage", "refused", "machine Spare is disabled", "~/p"],
      "Staging in ~/p failed: machine Spare is disabled. Nothing was changed.",
    ],
    [
      ["commit", "not_found", "unknown machine m9", "~/p"],
      "The commit in ~/p failed: unknown machine m9. It is no longer among your machines; choose a project on another one.",
    ],
    // The wording alone decides nothing.
    [
      ["commit", "error", "git says: Nothing was changed", "~/p"],
      "The commit in ~/p failed: git says: Nothing was changed",
    ],
  ];
  for (const [args, want] of actions) assert.equal(actionFailure(...args), want, args.join(" "));
});
