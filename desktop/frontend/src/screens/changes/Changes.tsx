// Changes: the git status of a project folder on this computer or a paired machine, one file's
// diff, stage and unstage, discard (after a confirm that names what is lost), commit with the
// new commit's summary, and the user's editor for a file or a diff line. Every failure shows the
// command's text as it came.
import { Component } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { call, errorCode, errorText } from "../../api/client";
import type { ChangedFile, Changes as Status, FileDiff, Machine } from "../../api/records";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { Skeleton } from "../../components/Loading";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { TextField } from "../../components/TextField";
import { VirtualRows } from "../../components/VirtualRows";
import { useGrowing } from "../../components/useGrowing";
import { shownPath } from "../../lib/format";
import { commitMessage } from "../../stores/changes";
import { prefs } from "../../stores/prefs";
import { refreshTick } from "../../stores/refresh";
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
  statusLabel,
  type ChangeAction,
  type Entry,
  type StatusFailure,
} from "./model";

// Rows of a long change list added per frame: about a window's height, so the first rows are
// there at once and no frame lays out more than the eye can take in.
const ROWS_PER_FRAME = 30;

// The project as the commands name it: "" is this computer.
interface Project {
  machine: string;
  cwd: string;
}
const where = (p: Project) => (p.machine ? { machine: p.machine, cwd: p.cwd } : { cwd: p.cwd });

interface Selected {
  path: string;
  staged: boolean;
}

export function Changes({ params }: { params?: Record<string, string> }) {
  const [machines, setMachines] = useState<Machine[]>([]);
  const [draft, setDraft] = useState<Project>({
    machine: params?.machine ?? prefs.changesMachine.value,
    cwd: params?.cwd ?? prefs.changesFolder.value,
  });
  const [project, setProject] = useState<Project | null>(null);
  const [status, setStatus] = useState<{ data?: Status | null; error?: StatusFailure; loading: boolean }>({ loading: false });
  const [selected, setSelected] = useState<Selected | null>(null);
  const [diff, setDiff] = useState<{ data?: FileDiff; error?: string } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [discarding, setDiscarding] = useState<ChangedFile[] | null>(null);
  const message = commitMessage.value;
  const setMessage = (m: string) => (commitMessage.value = m);
  const [committed, setCommitted] = useState<{ hash: string; summary: string | null } | null>(null);
  const [editor, setEditor] = useState<string | null>(null);

  const readMachines = () =>
    call("machines_list").then((list) => setMachines(list.filter((m) => m.enabled)), () => setMachines([]));
  useEffect(() => {
    void readMachines();
    call("editor_name", { editor: "auto" }).then(setEditor, () => setEditor(null));
    if (draft.cwd.trim()) void open(draft);
  }, []);

  // The folder field, its text selected, for typing another folder.
  const chooseFolder = () => {
    const field = document.querySelector<HTMLInputElement>(".changes-project input");
    field?.focus();
    field?.select();
  };
  // The project on the screen, and the latest status and diff asked for. A reply that comes
  // after a later question, or for a project no longer shown (an action on it ended after the
  // user opened another), is dropped: shown, it would put one project's files under another's
  // name, where their buttons act on the project shown.
  const shown = useRef<Project | null>(null);
  const asked = useRef({ status: 0, diff: 0 });
  const current = (p: Project) => shown.current?.machine === p.machine && shown.current.cwd === p.cwd;
  const load = async (p: Project) => {
    if (!current(p)) return undefined;
    const n = ++asked.current.status;
    const latest = () => n === asked.current.status && current(p);
    setStatus((s) => ({ ...s, loading: true }));
    try {
      const data = await call("changes_status", where(p));
      if (!latest()) return undefined;
      setStatus({ data, loading: false });
      return data;
    } catch (e) {
      if (latest())
        setStatus((s) => ({ data: s.data, error: statusFailure(errorCode(e), errorText(e), p.cwd), loading: false }));
      return undefined;
    }
  };
  // With `kept`, the diff shown stays while it is read again, and stays as it is (its current
  // line, the focus in it) when it has not changed.
  const showDiff = async (p: Project, sel: Selected | null, kept = false) => {
    if (!current(p)) return;
    const n = ++asked.current.diff;
    const latest = () => n === asked.current.diff && current(p);
    setSelected(sel);
    if (!sel) return setDiff(null);
    if (!kept) setDiff({});
    try {
      const data = await call("changes_diff", { ...where(p), path: sel.path, staged: sel.staged });
      if (!latest()) return;
      const same = (o: FileDiff) => o.text === data.text && o.truncated === data.truncated && o.binary === data.binary;
      setDiff((d) => (kept && d?.data && same(d.data) ? d : { data }));
    } catch (e) {
      if (latest()) setDiff({ error: actionFailure("diff", errorCode(e), errorText(e), sel.path) });
    }
  };
  async function open(p: Project) {
    const next = { machine: p.machine, cwd: p.cwd.trim() };
    prefs.changesFolder.value = next.cwd;
    prefs.changesMachine.value = next.machine;
    shown.current = next;
    setProject(next);
    setCommitted(null);
    setActionError(null);
    setStatus({ loading: true });
    await showDiff(next, null);
    await load(next);
  }
  // Reads the status again; the open diff follows its file when the file is still listed on that
  // side, and closes otherwise.
  const reread = async (p: Project, kept = false) => {
    const data = await load(p);
    if (selected && data !== undefined) {
      const still = data?.files.some(
        (f) => f.path === selected.path && (selected.staged ? f.staged : f.unstaged) !== null,
      );
      await showDiff(p, still ? selected : null, kept);
    }
  };
  // Runs one action, then reads the status again. The diff open stays as the user left it (its
  // current line, the focus in it) unless the action changed it.
  const act = async (label: ChangeAction, run: (p: Project) => Promise<void>) => {
    if (!project) return;
    setBusy(label);
    setActionError(null);
    try {
      await run(project);
    } catch (e) {
      setActionError(actionFailure(label, errorCode(e), errorText(e), project.cwd));
    } finally {
      await reread(project, true);
      setBusy(null);
    }
  };
  // Refresh (F5, Ctrl+R): the machines and the project shown are read again; an action under way
  // reads the project again itself once it is done.
  const tick = refreshTick.value;
  useEffect(() => {
    if (!tick) return;
    void readMachines();
    if (project && !busy) void reread(project, true);
  }, [tick]);
  const stage = (files: ChangedFile[], on: boolean) =>
    act(
      on ? "stage" : "unstage",
      async (p) => void (await call("changes_stage", { ...where(p), paths: stagePaths(files, on), stage: on })),
    );
  const commit = () =>
    act("commit", async (p) => {
      const hash = await call("changes_commit", { ...where(p), message });
      // Words typed while the commit ran were not in it: they stay for the next one.
      if (commitMessage.value === message) setMessage("");
      // The summary is read on this computer only; a paired machine's commit shows its hash.
      const summary = !p.machine && status.data ? await call("git_commit", { cwd: status.data.root, hash }).catch(() => null) : null;
      if (current(p)) setCommitted({ hash, summary });
    });
  const openInEditor = async (path: string, line?: number) => {
    setActionError(null);
    try {
      await call("open_in_editor", line ? { path, line, editor: "auto" } : { path, editor: "auto" });
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  const data = status.data;
  const local = project !== null && !project.machine;
  const lists = useMemo(() => (data ? entries(data.files) : null), [data]);
  const stagedShown = useGrowing(lists?.staged.length ?? 0, ROWS_PER_FRAME);
  const unstagedShown = useGrowing(lists?.unstaged.length ?? 0, ROWS_PER_FRAME);
  // The rows' actions read the screen's state of the moment through a ref, so that the rows
  // themselves see the same object at every render and are drawn again only when their own file,
  // selection or busy state changes, not for every step of the screen around them.
  const latest = useRef({ showDiff, stage, openInEditor, setDiscarding, project });
  latest.current = { showDiff, stage, openInEditor, setDiscarding, project };
  const actions = useMemo<RowActions>(() => ({
    show: (sel) => { const l = latest.current; if (l.project) void l.showDiff(l.project, sel); },
    stage: (f, on) => void latest.current.stage([f], on),
    discard: (f) => latest.current.setDiscarding([f]),
    open: (path) => void latest.current.openInEditor(path),
  }), []);
  const row = (e: Entry) => (
    <ChangeRow key={e.file.path} entry={e} root={data!.root} local={local} editor={editor} busy={!!busy} actions={actions}
               selected={selected?.path === e.file.path && selected.staged === e.staged} />
  );

  return (
    <div class="screen" data-testid="changes">
      <ScreenHeader title="Changes" />
      <Section title="Project">
        <form class="inline-form changes-project" onSubmit={(e) => { e.preventDefault(); if (draft.cwd.trim()) void open(draft); }}>
          <div class="field">
            <label for="changes-machine">Machine</label>
            <select id="changes-machine" class="select" value={draft.machine}
                    onChange={(e) => setDraft({ ...draft, machine: (e.currentTarget as HTMLSelectElement).value })}>
              <option value="">This computer</option>
              {machines.map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
            </select>
          </div>
          <TextField label="Folder" value={draft.cwd} hint="For example ~/code/project."
                     onInput={(cwd) => setDraft({ ...draft, cwd })} />
          <Button variant="suggested" busy={status.loading} disabled={!draft.cwd.trim()} onClick={() => void open(draft)}>Show changes</Button>
        </form>
      </Section>

      {status.error ? <ErrorRow error={status.error.text}
        onRetry={status.error.retry ? () => project && void load(project) : undefined}
        action={status.error.retry ? undefined : { label: "Choose another folder", run: chooseFolder }} /> : null}
      {project && status.loading && data === undefined ? <Skeleton rows={3} /> : null}
      {data === null ? (
        <EmptyState icon="changes" title="Not a git repository">
          <span class="mono">{project?.cwd}</span> is not inside a git repository.
        </EmptyState>
      ) : null}
      {data && lists ? (
        <>
          <p class="changes-branch" data-testid="branch"><span class="mono">{data.root}</span> · {branchLine(data)}</p>
          {data.truncated ? <p class="field-note">Only the first {data.files.length} changed paths are listed.</p> : null}
          {actionError ? <ErrorRow error={actionError} /> : null}
          <div class="split">
            <div>
              <Section title="Staged" id="changes-staged" actions={lists.staged.length
                ? <Button variant="flat" disabled={!!busy} onClick={() => void stage(lists.staged.map((e) => e.file), false)}>Unstage all</Button> : null}>
                {lists.staged.length ? <ul class="rows">{lists.staged.slice(0, stagedShown).map(row)}</ul>
                  : <p class="empty-line">Nothing staged. Stage a change to commit it.</p>}
              </Section>
              <Section title="Changes" id="changes-unstaged" actions={lists.unstaged.length ? <>
                  <Button variant="flat" disabled={!!busy} onClick={() => setDiscarding(lists.unstaged.map((e) => e.file))}>Discard all</Button>
                  <Button variant="flat" disabled={!!busy} onClick={() => void stage(lists.unstaged.map((e) => e.file), true)}>Stage all</Button>
                </> : null}>
                {lists.unstaged.length ? <ul class="rows">{lists.unstaged.slice(0, unstagedShown).map(row)}</ul>
                  : <p class="empty-line">The working tree matches the index.</p>}
              </Section>
              <Section title="Commit" id="changes-commit">
                <form class="changes-commit" onSubmit={(e) => { e.preventDefault(); void commit(); }}>
                  <label for="commit-message">Message</label>
                  <textarea id="commit-message" class="textarea" rows={3} value={message}
                            onInput={(e) => setMessage((e.currentTarget as HTMLTextAreaElement).value)} />
                  <Button variant="suggested" busy={busy === "commit"} onClick={() => void commit()}
                          disabled={!!busy || !message.trim() || !lists.staged.length}>Commit</Button>
                </form>
                {committed ? (
                  <div class="commit-done" data-testid="committed">
                    {committed.summary ? <pre class="mono commit-summary">{committed.summary}</pre>
                      : <p>Committed <span class="mono">{committed.hash}</span>.</p>}
                  </div>
                ) : null}
              </Section>
            </div>
            <Section title={selected ? shownPath(selected.path) : "Diff"} id="changes-diff"
                     subtitle={selected ? (selected.staged ? "Staged changes" : "Changes in the working tree") : undefined}>
              {!selected ? <p class="empty-line">Choose a file to see its changes.</p> : null}
              {diff?.error ? <ErrorRow error={diff.error} /> : null}
              {selected && diff && !diff.data && !diff.error ? <Skeleton rows={4} /> : null}
              {diff?.data ? <DiffView diff={diff.data} onLine={local && selected && !selected.path.endsWith("/")
                ? (line) => void openInEditor(filePath(data.root, selected.path), line) : undefined} editor={editor} /> : null}
            </Section>
          </div>
        </>
      ) : null}

      {discarding && project ? (
        <ConfirmDialog title={discarding.length === 1 ? "Discard this change?" : `Discard ${discarding.length} changes?`}
                       confirmLabel="Discard" onClose={() => setDiscarding(null)}
                       onConfirm={async () => {
                         // A discard that fails part way, or that git left partly undone, has
                         // changed the list: it is read again, and the dialog shows the failure.
                         try {
                           await call("changes_discard", { ...where(project), paths: discardPaths(discarding) });
                         } catch (e) {
                           throw new Error(actionFailure("discard", errorCode(e), errorText(e), project.cwd));
                         } finally {
                           await act("discard", async () => {});
                         }
                       }}>
          <ul class="discard-losses">{discardLosses(discarding).map((t) => <li key={t}>{t}</li>)}</ul>
          <p>This cannot be undone.</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}

interface RowActions {
  show: (sel: Selected) => void;
  stage: (file: ChangedFile, on: boolean) => void;
  discard: (file: ChangedFile) => void;
  open: (path: string) => void;
}
interface RowProps {
  entry: Entry;
  root: string;
  local: boolean;
  editor: string | null;
  busy: boolean;
  selected: boolean;
  actions: RowActions;
}

// One changed file on one side of the index. Drawn again only when one of its props changes: a
// list of hundreds of rows costs nothing when the selection or a diff elsewhere changes.
class ChangeRow extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    const now = this.props;
    return (Object.keys(next) as (keyof RowProps)[]).some((k) => next[k] !== now[k]);
  }
  override render({ entry: e, root, local, editor, busy, selected, actions }: RowProps) {
    const f = e.file;
    return (
      <li class={`row change${selected ? " row-target" : ""}`} data-path={f.path} data-side={e.staged ? "staged" : "unstaged"}>
        <span class={`change-letter letter-${e.letter === "?" ? "new" : e.letter}`} title={statusLabel(e.letter)}>{e.letter}</span>
        <button type="button" class="row-text change-path" onClick={() => actions.show({ path: f.path, staged: e.staged })}
                aria-label={`${statusLabel(e.letter)}: ${shownPath(f.path)}`}>
          <span class="mono">{f.orig_path ? `${shownPath(f.orig_path)} → ${shownPath(f.path)}` : shownPath(f.path)}</span>
        </button>
        {f.binary ? <span class="row-sub">binary</span>
          : f.added || f.removed ? <span class="row-sub mono change-counts">+{f.added} −{f.removed}</span> : null}
        {local ? <Button variant="flat" title={editor ? `Open in ${editor}` : undefined}
                                   onClick={() => actions.open(filePath(root, f.path))}>Open</Button> : null}
        {e.staged
          ? <Button variant="flat" disabled={busy} onClick={() => actions.stage(f, false)}>Unstage</Button>
          : <>
              <Button variant="flat" disabled={busy} onClick={() => actions.discard(f)}>Discard</Button>
              <Button variant="flat" disabled={busy} onClick={() => actions.stage(f, true)}>Stage</Button>
            </>}
      </li>
    );
  }
}

// The height of one diff line, as the style sheet sets it (.diff-line).
const DIFF_ROW = 18;

// The diff is one Tab stop with a current line: the arrow, Page Up and Page Down, Home and End
// keys move it (the view follows), and Enter opens the file at that line as a double-click does.
function DiffView({ diff, onLine, editor }: { diff: FileDiff; onLine?: (line: number) => void; editor: string | null }) {
  // Found once per diff, not again for every keystroke elsewhere on the screen; only the rows
  // drawn are read out of the text, so a diff of many thousand lines never stops the page.
  const lines = useMemo(() => new DiffRows(diff.binary ? "" : diff.text), [diff]);
  // The current line, kept with the diff it belongs to: a new diff starts at its first line in
  // the same render. (An effect would reset it after the paint, which on a loaded machine can
  // come after the first key has moved it.)
  const place = useRef({ diff, line: 0 });
  if (place.current.diff !== diff) place.current = { diff, line: 0 };
  const current = place.current.line;
  const [, redraw] = useState(0);
  const setCurrent = (line: number) => {
    place.current.line = line;
    redraw((n) => n + 1);
  };
  if (diff.binary) return <p class="empty-line">Binary file: no text to compare.</p>;
  if (!lines.count) return <p class="empty-line">No changes to show.</p>;
  const title = onLine ? `Open at this line in ${editor ?? "the editor"}` : undefined;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const box = e.currentTarget as HTMLElement;
    if (e.key === "Enter") {
      const l = lines.line(current);
      const at = l.new ?? l.old;
      if (onLine && at !== null) {
        e.preventDefault();
        onLine(at);
      }
      return;
    }
    const page = Math.max(1, Math.floor(box.clientHeight / DIFF_ROW) - 1);
    const steps: Record<string, number> = {
      ArrowDown: 1,
      ArrowUp: -1,
      PageDown: page,
      PageUp: -page,
      Home: -lines.count,
      End: lines.count,
    };
    const step = steps[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const to = Math.min(lines.count - 1, Math.max(0, current + step));
    setCurrent(to);
    const top = to * DIFF_ROW;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (top + DIFF_ROW > box.scrollTop + box.clientHeight) box.scrollTop = top + DIFF_ROW - box.clientHeight;
  };
  return (
    <>
      {diff.truncated ? <p class="field-note">The diff is too long to show whole; its start is shown.</p> : null}
      <VirtualRows
        class="diff mono"
        role="table"
        aria-label="Diff"
        count={lines.count}
        rowHeight={DIFF_ROW}
        tabIndex={0}
        onKeyDown={onKeyDown}
        row={(i) => {
          const l = lines.line(i);
          const at = l.new ?? l.old;
          return (
            <div
              key={i}
              role="row"
              aria-rowindex={i + 1}
              aria-current={i === current ? "true" : undefined}
              class={`diff-line diff-${l.kind}${i === current ? " diff-current" : ""}`}
              title={at !== null ? title : undefined}
              onDblClick={onLine && at !== null ? () => onLine(at) : undefined}>
              <span class="diff-no" role="cell">
                {l.old ?? ""}
              </span>
              <span class="diff-no" role="cell">
                {l.new ?? ""}
              </span>
              <span class="diff-text" role="cell">
                {l.text}
              </span>
            </div>
          );
        }}
      />
    </>
  );
}
