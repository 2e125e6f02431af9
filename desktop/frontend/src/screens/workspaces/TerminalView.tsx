// One live terminal on a multiplexer pane: the emulator in the page paints the frames of the
// terminal's channel, and typing, pasting and resizing go back as control messages, one at a
// time. The terminal is released when the view goes away. Files dropped and images pasted are
// staged for the pane's machine and their paths typed in (staged images stay as thumbnails that
// open large); Ctrl+Shift+C and Ctrl+Shift+V copy the selection and paste.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, useState } from "preact/hooks";
import { call, channel, errorText } from "../../api/client";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { binaryMessage, droppedPaths, encodeBase64, inputMessage, readFrame, resizeMessage, SendQueue, shellWord } from "../../lib/terminal";
import { toast } from "../../stores/toasts";
import { machineArg } from "../../stores/workspaces";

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

// "control" types into the pane and sizes it to this view; "takeover" does so even while another
// client controls it; "observe" only watches, at the pane's own size.
export type TerminalMode = "control" | "takeover" | "observe";

export function TerminalView({ target, mode, generation }: { target: TerminalTarget; mode: TerminalMode; generation: number }) {
  const observe = mode === "observe";
  const host = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<State>({ phase: "opening" });
  const [title, setTitle] = useState<string | null>(null);
  const [hasSelection, setHasSelection] = useState(false);
  const api = useRef<{ copy: () => void; paste: () => void } | null>(null);
  // Images staged into this terminal, newest last, and the one shown large.
  const [staged, setStaged] = useState<{ src: string; path: string }[]>([]);
  const [viewing, setViewing] = useState<{ src: string; path: string } | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let disposed = false;
    let id: number | null = null;
    setState({ phase: "opening" });
    setTitle(null);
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

    const ch = channel((m) => {
      if (disposed) return;
      const a = readFrame(m);
      switch (a.kind) {
        case "paint":
          // A full frame carries the pane's own size (an observer's, or one another client sized);
          // a partial one may still name the size before a resize, and is painted as it comes.
          if (a.full && (a.cols !== term.cols || a.rows !== term.rows)) term.resize(a.cols, a.rows);
          term.write(a.data);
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

    const typed = term.onData((d) => send(inputMessage(d)));
    const binary = term.onBinary((d) => send(binaryMessage(d)));
    const selection = term.onSelectionChange(() => setHasSelection(term.hasSelection()));

    const copy = () => {
      const text = term.getSelection();
      if (!text) return;
      call("terminal_clipboard_copy", { text }).then(() => toast("Copied"), (e) => toast(errorText(e), "error"));
    };
    const paste = () => {
      const fromPage = navigator.clipboard?.readText ? navigator.clipboard.readText() : Promise.reject();
      fromPage.catch(() => call("terminal_clipboard_content")).then(
        (text) => { if (text) term.paste(text); },
        (e) => toast(errorText(e), "error"),
      );
    };
    api.current = { copy, paste };
    term.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey) return true;
      if (e.code === "KeyC") { copy(); return false; }
      if (e.code === "KeyV") { paste(); return false; }
      return true;
    });

    const typePaths = (paths: string[]) => { if (paths.length) term.paste(paths.map(shellWord).join(" ") + " "); };
    const stageImage = async (file: File) => {
      const data = encodeBase64(new Uint8Array(await file.arrayBuffer()));
      const path = await call("terminal_stage_image", { machine: machineArg(target.machineId), data, mime: file.type });
      typePaths([path]);
      if (!disposed) setStaged((list) => [...list.slice(-7), { src: `data:${file.type};base64,${data}`, path }]);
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
      typed.dispose();
      binary.dispose();
      selection.dispose();
      if (id !== null) void call("term_close", { id }).catch(() => null);
      term.dispose();
    };
  }, [target.machineId, target.terminalId, mode, generation]);

  return (
    <div class="terminal" data-testid="terminal" data-state={state.phase} data-pane={target.paneId}>
      <div class="terminal-bar">
        <span class="terminal-title">{title ?? ""}</span>
        {observe ? <span class="terminal-mode">Watching</span> : null}
        <Button variant="flat" disabled={!hasSelection} onClick={() => api.current?.copy()} title="Copy the selection (Ctrl+Shift+C)">Copy</Button>
        {observe ? null : <Button variant="flat" onClick={() => api.current?.paste()} title="Paste (Ctrl+Shift+V)">Paste</Button>}
      </div>
      <div class="terminal-host" ref={host} />
      {staged.length ? (
        <div class="terminal-staged" aria-label="Staged images">
          {staged.map((img) => (
            <button type="button" key={img.path} class="terminal-thumb" title={img.path} onClick={() => setViewing(img)}>
              <img src={img.src} alt={img.path} />
            </button>
          ))}
        </div>
      ) : null}
      {viewing ? (
        <Dialog title={viewing.path} wide onClose={() => setViewing(null)}>
          <img class="terminal-image" src={viewing.src} alt={viewing.path} />
        </Dialog>
      ) : null}
      {state.phase === "closed" || state.phase === "failed" ? (
        <div class="terminal-ended" role="status">
          {state.phase === "closed" ? `The terminal ended (${state.reason}).` : state.error}
        </div>
      ) : null}
    </div>
  );
}
