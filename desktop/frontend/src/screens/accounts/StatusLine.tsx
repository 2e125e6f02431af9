// Claude Code's status line: whether Quillmore reads the limits it reports, and installing that.
import { useEffect, useState } from "preact/hooks";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ErrorRow } from "../../components/ErrorRow";
import { Skeleton } from "../../components/Loading";
import { installStatusLine, statusLine } from "../../stores/accounts";
import { refreshTick } from "../../stores/refresh";

export function StatusLine() {
  const [confirm, setConfirm] = useState(false);
  // Read when shown and again on Refresh (F5, Ctrl+R): Claude Code's settings change outside
  // Quillmore. The last answer stays on the screen while the new one is read.
  const tick = refreshTick.value;
  useEffect(() => void statusLine.load(), [tick]);
  const s = statusLine.state.value;
  if (s.error && !s.data) return <ErrorRow error={s.error} onRetry={() => void statusLine.load()} />;
  if (!s.data) return <Skeleton rows={1} />;
  const d = s.data;
  return (
    <div class="statusline" data-installed={d.installed ? "yes" : "no"}>
      <div class="row">
        <span class={`dot tone-${d.installed ? "ok" : "neutral"}`} aria-hidden="true" />
        <div class="row-text">
          <span class="row-title">{d.installed ? "Reading Claude Code's limits" : "Not reading Claude Code's limits"}</span>
          <span class="row-sub">{d.installed
            ? "Claude Code's status line passes its rate limits to Quillmore and then runs your own command."
            : d.current === null
              ? "Claude Code has no status line command to wrap. Set one up in Claude Code first."
              : "Wrapping your status line command lets Quillmore see Claude's limits; your command keeps running."}</span>
        </div>
        {!d.installed && d.current !== null ? <Button onClick={() => setConfirm(true)}>Install…</Button> : null}
      </div>
      {d.current !== null ? <p class="mono-block" title="Current command"><span class="dim">Now: </span>{d.current}</p> : null}
      {s.error ? <ErrorRow error={s.error} /> : null}
      {confirm ? (
        <ConfirmDialog title="Wrap Claude Code's status line?" confirmLabel="Install" destructive={false}
          onConfirm={installStatusLine} onClose={() => setConfirm(false)}>
          <p>Quillmore will change the status line command in ~/.claude/settings.json to:</p>
          <p class="mono-block">{d.proposed}</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
