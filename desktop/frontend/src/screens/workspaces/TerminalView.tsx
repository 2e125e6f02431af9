// One live terminal on a multiplexer pane: the emulator in the page paints the frames of the
// terminal's channel, and typing, pasting and resizing go back as control messages, one at a
// time. The terminal is released when the view goes away. Files dropped and images pasted are
// staged for the pane's machine and their paths typed in (staged images stay as thumbnails that
// open large); Ctrl+Shift+C and Ctrl+Shift+V copy the selection and paste, and Ctrl+Shift+Space
// enters copy mode, where the keyboard moves a cursor over the text and selects what to copy.
// While the terminal has the keyboard every key goes to it (the shell is told, so that no menu
// shortcut takes Ctrl+C or Ctrl+Q first) but Ctrl+Tab and Ctrl+Shift+Tab, which move the focus on
// out of it as Tab and Shift+Tab do elsewhere. Ctrl+click opens what the text shows: a web
// address in the browser, a path of this computer that exists in the editor (a folder in the file
// manager), and the hyperlinks programs print.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { call, channel, errorText, shell } from "../../api/client";
import { Button } from "../../components/Button";
import { findTargets, type FindTarget } from "../../components/FindBar";
import { focusBeyond } from "../../components/keepFocus";
import { findBefore, type Found } from "../../lib/find";
import { copiedRange, copyKey, selectionOf, startCopy, type CopyState, type Extent } from "../../lib/copymode";
import { hyperlinkTarget, lineLinks, type LineLink, type LinkTarget } from "../../lib/termlinks";
import { binaryMessage, DrawAtOnce, droppedPaths, encodeBase64, inputMessage, PARSED_REPORT_BYTES, readFrame, resizeMessage, SendQueue, shellWord, WriteFlow } from "../../lib/terminal";
import { toast } from "../../stores/toasts";
import { machineArg } from "../../stores/workspaces";
import { StagedImages, type StagedImage } from "./StagedImages";

export interface TerminalTarget {
  machineId: string;
  paneId: string;
  terminalId: string;
}

type State = { phase: "opening" } | { phase: "open" } | { phase: "closed"; reason: string } | { phase: "failed"; error: string };

function cssColor(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

// Draws the rows the emulator has been asked to redraw now instead of in its next animation frame
// (see `DrawAtOnce`). The emulator offers no call for this, so it reaches into its render
// scheduler, whose names the pinned version of @xterm/xterm has; without them the rows are drawn
// in the animation frame as before.
type RenderScheduler = { _animationFrame?: number; _innerRefresh?: () => void };
function drawNow(term: Terminal): void {
  const scheduler = (term as unknown as { _core?: { _renderService?: { _renderDebouncer?: RenderScheduler } } })
    ._core?._renderService?._renderDebouncer;
  if (scheduler?._animationFrame === undefined || typeof scheduler._innerRefresh !== "function") return;
  cancelAnimationFrame(scheduler._animationFrame);
  scheduler._innerRefresh();
}

// Opens a link's target: a web address in the browser; a path (asked to exist first when its
// kind is not known) in the editor, or a folder in the file manager. A failure shows as a toast.
async function openTarget(target: LinkTarget, kind?: "file" | "dir" | null): Promise<void> {
  if (target.kind === "url") {
    await call("open_url", { url: target.url });
    return;
  }
  kind ??= (await call("path_kinds", { paths: [target.path] }))[0] ?? null;
  if (kind === "dir") await call("reveal_path", { path: target.path });
  else if (kind === "file") {
    await call("open_in_editor", { path: target.path, editor: "auto",
                                   ...(target.line ? { line: target.line } : {}), ...(target.col ? { col: target.col } : {}) });
  }
}

// A link opens on Ctrl+click (Cmd on a Mac keyboard); a plain click selects and focuses as before.
const opens = (e: MouseEvent) => e.ctrlKey || e.metaKey;
const openFailed = (e: unknown) => toast(errorText(e), "error");

// "control" types into the pane and sizes it to this view; "takeover" does so even while another
// client controls it; "observe" only watches, at the pane's own size.
export type TerminalMode = "control" | "takeover" | "observe";

export function TerminalView({ target, mode, generation }: { target: TerminalTarget; mode: TerminalMode; generation: number }) {
  const observe = mode === "observe";
  // Paths in the text are those of the pane's machine: only this computer's are looked up.
  const local = machineArg(target.machineId) === null;
  const host = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<State>({ phase: "opening" });
  const [title, setTitle] = useState<string | null>(null);
  const [hasSelection, setHasSelection] = useState(false);
  const [copying, setCopying] = useState(false);
  // Whether the terminal has the keyboard: its bar then tells the way out, which Tab is not.
  const [keyed, setKeyed] = useState(false);
  const wayOut = useId();
  const api = useRef<{ copy: () => void; paste: () => void; copyMode: (on: boolean) => void } | null>(null);
  // Images staged into this terminal, newest last.
  const [staged, setStaged] = useState<StagedImage[]>([]);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let disposed = false;
    let id: number | null = null;
    setState({ phase: "opening" });
    setTitle(null);
    setCopying(false);
    setKeyed(false);
    const term = new Terminal({
      fontFamily: '"JetBrains Mono", monospace',
      fontSize: 13,
      scrollback: 5000,
      disableStdin: observe,
      cursorBlink: !observe,
      theme: {
        background: cssColor("--terminal-bg", "#1e1e1e"),
        foreground: cssColor("--terminal-fg", "#e6e6e6"),
      },
      // Hyperlinks printed by programs (OSC 8); the targets are checked before anything opens.
      linkHandler: {
        allowNonHttpProtocols: true,
        activate: (e, uri) => {
          const target = hyperlinkTarget(uri);
          if (opens(e) && target && (target.kind === "url" || local)) openTarget(target).catch(openFailed);
        },
      },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    try {
      fit.fit();
    } catch {
      // not laid out yet: the observer below fits once it is
    }
    const queue = new SendQueue(
      (msg) => (id === null ? Promise.reject("terminal is not open") : call("term_send", { id, msg })),
      (error) => { if (!disposed) setState({ phase: "failed", error }); },
    );
    const send = (msg: Parameters<SendQueue["push"]>[0]) => { if (!observe && id !== null) queue.push(msg); };

    // The back end holds a terminal's output back while the page is far behind; it learns how far
    // the page has got from these reports.
    let parsedTotal = 0;
    let reported = 0;
    const report = (total: number, always = false) => {
      parsedTotal = total;
      if (id === null || disposed || total === reported || (!always && total - reported < PARSED_REPORT_BYTES)) return;
      reported = total;
      void call("term_parsed", { id, parsed: total }).catch(() => null);
    };
    const draws = new DrawAtOnce();
    const output = new WriteFlow((data, parsed) => { if (!disposed) term.write(data, parsed); }, undefined, {
      parsed: (total) => report(total),
      idle: (burst) => { if (draws.end(burst, performance.now()) && !disposed) drawNow(term); },
    });
    const paint = (data: Uint8Array, size?: () => void) => {
      if (output.idle) draws.begin(performance.now());
      output.push(data, size);
    };
    const ch = channel((m) => {
      if (disposed) return;
      const a = readFrame(m);
      switch (a.kind) {
        case "paint":
          // A full frame carries the pane's own size (an observer's, or one another client sized);
          // a partial one may still name the size before a resize, and is painted as it comes.
          if (a.full) {
            const { cols, rows } = a;
            paint(a.data, () => { if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows); });
          } else {
            paint(a.data);
          }
          break;
        case "title":
          setTitle(a.title);
          break;
        case "bell":
          el.classList.remove("terminal-bell");
          void el.offsetWidth;
          el.classList.add("terminal-bell");
          break;
        case "clipboard":
          call("terminal_clipboard_copy", { text: a.text }).catch((e) => toast(errorText(e), "error"));
          break;
        case "notify":
          toast(a.body ? `${a.message}: ${a.body}` : a.message);
          break;
        case "closed":
          setState({ phase: "closed", reason: a.reason });
          break;
      }
    });

    // Web addresses and existing paths of this computer in the text, a line at a time.
    const links = term.registerLinkProvider({
      provideLinks: (y, done) => {
        const found = lineLinks(term.buffer.active.getLine(y - 1)?.translateToString(true) ?? "")
          .filter((l) => l.kind === "url" || local);
        const paths = found.filter((l) => l.kind === "path");
        const kinds = paths.length ? call("path_kinds", { paths: paths.map((l) => l.path) }).catch(() => paths.map(() => null))
                                   : Promise.resolve([]);
        void kinds.then((answer) => {
          if (disposed) return done(undefined);
          const kindOf = new Map<LineLink, "file" | "dir" | null>(paths.map((l, i) => [l, answer[i] ?? null]));
          const shown = found.filter((l) => l.kind === "url" || kindOf.get(l));
          done(shown.length ? shown.map((l) => ({
            range: { start: { x: l.start + 1, y }, end: { x: l.end, y } },
            text: l.text,
            activate: (e: MouseEvent) => { if (opens(e)) openTarget(l, kindOf.get(l)).catch(openFailed); },
          })) : undefined);
        });
      },
    });

    // Ctrl+F on the screen searches the buffer, scrollback included, and selects each match.
    let found: Found | null = null;
    const finder: FindTarget = {
      element: el,
      find: (query, again) => {
        const b = term.buffer.active;
        const lines = Array.from({ length: b.length }, (_, i) => b.getLine(i)?.translateToString(true) ?? "");
        found = findBefore(lines, query, again ? found : null);
        if (!found) {
          term.clearSelection();
          return false;
        }
        term.select(found.col, found.row, [...query].length);
        term.scrollToLine(Math.max(0, found.row - Math.floor(term.rows / 2)));
        return true;
      },
    };
    findTargets.add(finder);

    // The shell hears when this terminal gains and loses the keyboard (an observer types nothing:
    // the shortcuts stay).
    let hasKeys = false;
    const keys = (on: boolean) => {
      if (on === hasKeys || (on && observe)) return;
      hasKeys = on;
      void shell.terminalKeys(on).catch(() => null);
    };
    const focused = () => {
      keys(true);
      if (!disposed) setKeyed(true);
    };
    const blurred = () => {
      keys(false);
      if (!disposed) setKeyed(false);
    };
    // A screen reader tells the way out as the input's description.
    term.textarea?.setAttribute("aria-describedby", wayOut);
    term.textarea?.addEventListener("focus", focused);
    term.textarea?.addEventListener("blur", blurred);
    if (term.textarea && document.activeElement === term.textarea) focused();

    const typed = term.onData((d) => send(inputMessage(d)));
    const binary = term.onBinary((d) => send(binaryMessage(d)));
    const selection = term.onSelectionChange(() => setHasSelection(term.hasSelection()));

    const copy = () => {
      const text = term.getSelection();
      if (!text) return;
      const n = [...text].length;
      call("terminal_clipboard_copy", { text }).then(() => toast(`Copied ${n} ${n === 1 ? "character" : "characters"}`),
        (e) => toast(errorText(e), "error"));
    };

    // Copy mode: the keyboard moves a cursor over the buffer, scrollback included, and nothing
    // typed reaches the pane until it ends.
    let copyState: CopyState | null = null;
    const extent = (): Extent => {
      const b = term.buffer.active;
      return { cols: term.cols, lines: b.length, page: term.rows, lineLength: (row) => b.getLine(row)?.translateToString(true).length ?? 0 };
    };
    const showCopy = (range = copyState && selectionOf(copyState, term.cols)) => {
      if (!copyState || !range) return;
      term.select(range.col, range.row, range.length);
      const top = term.buffer.active.viewportY;
      const row = copyState.cursor.row;
      if (row < top) term.scrollToLine(row);
      else if (row >= top + term.rows) term.scrollToLine(row - term.rows + 1);
    };
    const copyMode = (on: boolean) => {
      if (on === (copyState !== null)) return;
      if (on) {
        const b = term.buffer.active;
        copyState = startCopy({ col: b.cursorX, row: b.baseY + b.cursorY }, extent());
        showCopy();
      } else {
        copyState = null;
        term.clearSelection();
        term.scrollToBottom();
      }
      if (!disposed) setCopying(on);
      term.focus();
    };
    const copyModeKey = (e: KeyboardEvent) => {
      if (!copyState || e.ctrlKey || e.altKey || e.metaKey) return;
      const out = copyKey(copyState, e.key, e.shiftKey, extent());
      copyState = out.state;
      if (out.done === "copy") {
        showCopy(copiedRange(copyState, term.cols));
        copy();
      }
      if (out.done) copyMode(false);
      else showCopy();
    };
    const paste = () => {
      const fromPage = navigator.clipboard?.readText ? navigator.clipboard.readText() : Promise.reject();
      fromPage.catch(() => call("terminal_clipboard_content")).then(
        (text) => { if (text) term.paste(text); },
        (e) => toast(errorText(e), "error"),
      );
    };
    api.current = { copy, paste, copyMode };
    term.attachCustomKeyEventHandler((e) => {
      // The way out of the terminal: the key sends the pane nothing that Tab does not.
      if (e.code === "Tab" && e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        if (e.type === "keydown") focusBeyond(el, e.shiftKey);
        return false;
      }
      if (copyState && !(e.ctrlKey && e.shiftKey)) {
        if (e.type === "keydown") copyModeKey(e);
        e.preventDefault();
        return false;
      }
      if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey) return true;
      if (e.code === "Space") { copyMode(copyState === null); return false; }
      if (e.code === "KeyC") { copy(); if (copyState) copyMode(false); return false; }
      if (e.code === "KeyV") { paste(); return false; }
      return true;
    });

    const typePaths = (paths: string[]) => { if (paths.length) term.paste(paths.map(shellWord).join(" ") + " "); };
    const stageImage = async (file: File) => {
      const data = encodeBase64(new Uint8Array(await file.arrayBuffer()));
      const path = await call("terminal_stage_image", { machine: machineArg(target.machineId), data, mime: file.type });
      typePaths([path]);
      if (!disposed) setStaged((list) => [...list.filter((i) => i.path !== path).slice(-7), { src: `data:${file.type};base64,${data}`, path }]);
    };
    const onDrop = (e: DragEvent) => {
      if (!e.dataTransfer || observe) return;
      e.preventDefault();
      const paths = droppedPaths(e.dataTransfer.getData("text/uri-list"));
      const images = [...e.dataTransfer.files].filter((f) => f.type.startsWith("image/"));
      const work = paths.length
        ? call("terminal_stage_paths", { machine: machineArg(target.machineId), paths }).then((staged) => typePaths(staged as string[]))
        : Promise.all(images.map(stageImage)).then(() => undefined);
      work.catch((err) => toast(errorText(err), "error"));
    };
    const onDragOver = (e: DragEvent) => { if (!observe) e.preventDefault(); };
    const onPaste = (e: ClipboardEvent) => {
      const image = [...(e.clipboardData?.files ?? [])].find((f) => f.type.startsWith("image/"));
      if (!image || observe) return;
      e.preventDefault();
      e.stopPropagation();
      stageImage(image).catch((err) => toast(errorText(err), "error"));
    };
    el.addEventListener("drop", onDrop);
    el.addEventListener("dragover", onDragOver);
    el.addEventListener("paste", onPaste, true);

    // The pane follows the view's size. Until the terminal is open the size is only kept: the
    // open sends the size it has then, and a change while it was under way follows it.
    let sentSize = "";
    const follow = () => {
      const size = fit.proposeDimensions();
      if (!size || !size.cols || !size.rows || observe) return;
      if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
      const key = `${size.cols}x${size.rows}`;
      if (id === null || key === sentSize) return;
      sentSize = key;
      send(resizeMessage(size.cols, size.rows));
    };
    const resized = new ResizeObserver(follow);
    resized.observe(el);

    if (ch) {
      sentSize = `${term.cols}x${term.rows}`;
      call("term_open", {
        machine: machineArg(target.machineId),
        target: target.terminalId,
        cols: term.cols,
        rows: term.rows,
        observe,
        takeover: mode === "takeover",
        onFrame: ch,
      }).then(
        (opened) => {
          if (disposed) {
            void call("term_close", { id: opened });
            return;
          }
          id = opened;
          report(parsedTotal, true);
          follow();
          setState((s) => (s.phase === "opening" ? { phase: "open" } : s));
          if (!observe) term.focus();
        },
        (e) => { if (!disposed) setState({ phase: "failed", error: errorText(e) }); },
      );
    } else {
      setState({ phase: "failed", error: "not running in Quillmore" });
    }

    return () => {
      disposed = true;
      api.current = null;
      resized.disconnect();
      el.removeEventListener("drop", onDrop);
      el.removeEventListener("dragover", onDragOver);
      el.removeEventListener("paste", onPaste, true);
      term.textarea?.removeEventListener("focus", focused);
      term.textarea?.removeEventListener("blur", blurred);
      keys(false);
      links.dispose();
      findTargets.delete(finder);
      typed.dispose();
      binary.dispose();
      selection.dispose();
      if (id !== null) void call("term_close", { id }).catch(() => null);
      // The bridge would otherwise hold this view's handler, and the emulator and its scrollback
      // with it, for as long as the page lives.
      ch?.close();
      term.dispose();
    };
  }, [target.machineId, target.terminalId, mode, generation]);

  return (
    <div class="terminal" data-testid="terminal" data-state={state.phase} data-pane={target.paneId}>
      <div class="terminal-bar">
        <span class="terminal-title">{title ?? ""}</span>
        {observe ? <span class="terminal-mode">Watching</span> : null}
        <span id={wayOut} class="terminal-mode" hidden={!keyed || copying}>
          Ctrl+Tab leaves the terminal
        </span>
        {copying ? <span class="terminal-mode" role="status">Copy mode: arrows move, v selects, Enter copies, Esc leaves</span> : null}
        <Button variant="flat" aria-pressed={copying ? "true" : "false"} onClick={() => api.current?.copyMode(!copying)}
                title="Select text with the keyboard (Ctrl+Shift+Space)">Select</Button>
        <Button variant="flat" disabled={!hasSelection} onClick={() => api.current?.copy()} title="Copy the selection (Ctrl+Shift+C)">Copy</Button>
        {observe ? null : <Button variant="flat" onClick={() => api.current?.paste()} title="Paste (Ctrl+Shift+V)">Paste</Button>}
      </div>
      <div class="terminal-host" ref={host} />
      <StagedImages images={staged} />
      {state.phase === "closed" || state.phase === "failed" ? (
        <div class="terminal-ended" role="status">
          {state.phase === "closed" ? `The terminal ended (${state.reason}).` : state.error}
        </div>
      ) : null}
    </div>
  );
}
