// Signing in a Claude Code account as a profile of its own: prepare a profile folder, let the
// user log in with Claude Code in it, watch until Claude reports the login, then keep it.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, errorText } from "../../api/client";
import type { PendingProfile, VerifiedProfile } from "../../api/records";
import { Button } from "../../components/Button";
import { ErrorRow } from "../../components/ErrorRow";
import { Loading } from "../../components/Loading";
import { TextField } from "../../components/TextField";
import { finishedClaudeProfile } from "../../stores/accounts";
import { toast } from "../../stores/toasts";

const POLL_MS = 2000;

export function shellQuote(text: string): string {
  return "'" + text.split("'").join("'\\''") + "'";
}

export function ClaudeSignIn({ onDone, onCancel, initialAlias = "" }: {
  onDone: () => void;
  onCancel: () => void;
  initialAlias?: string;
}) {
  const [alias, setAlias] = useState(initialAlias);
  const [pending, setPending] = useState<PendingProfile | null>(null);
  const [verified, setVerified] = useState<VerifiedProfile | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const finished = useRef(false);
  // The profile begun here and not yet kept or given up: closing the dialog in any way (Escape,
  // its close button, another screen) gives it up, as Cancel does, so that no half-made account
  // is left listed.
  const begun = useRef<PendingProfile | null>(null);
  begun.current = finished.current ? null : pending;
  useEffect(
    () => () => {
      const p = begun.current;
      if (!p || finished.current) return;
      call("claude_profile_cancel", { alias: p.alias, generation: p.generation }).catch((err) =>
        toast("The sign-in could not be cancelled: " + errorText(err), "error"),
      );
    },
    [],
  );

  // Watches the pending profile until Claude reports it signed in.
  useEffect(() => {
    if (!pending || verified) return;
    let live = true;
    let timer = 0;
    const poll = async () => {
      try {
        const v = await call("claude_profile_poll", { alias: pending.alias, generation: pending.generation });
        if (!live) return;
        if (v) setVerified(v);
        else timer = window.setTimeout(poll, POLL_MS);
      } catch (e) {
        if (live) setError(errorText(e));
      }
    };
    timer = window.setTimeout(poll, POLL_MS);
    return () => { live = false; clearTimeout(timer); };
  }, [pending, verified]);

  const prepare = async (e?: Event) => {
    e?.preventDefault();
    setBusy(true);
    setError(null);
    try {
      setPending(await call("claude_profile_prepare", { alias }));
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
  };
  const finish = async () => {
    if (!verified) return;
    setBusy(true);
    setError(null);
    try {
      await call("claude_profile_finish", { verified });
      finished.current = true;
      await finishedClaudeProfile();
      onDone();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  const cancel = async () => {
    if (pending && !finished.current) {
      try {
        await call("claude_profile_cancel", { alias: pending.alias, generation: pending.generation });
        begun.current = null;
      } catch (err) {
        setError(errorText(err));
        return;
      }
    }
    onCancel();
  };
  const command = pending ? `CLAUDE_CONFIG_DIR=${shellQuote(pending.config_dir)} claude` : "";
  const copy = async () => {
    try {
      await call("terminal_clipboard_copy", { text: command });
      setCopied(true);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div class="signin" data-step={verified ? "verified" : pending ? "waiting" : "name"}>
      {!pending ? (
        <form onSubmit={prepare}>
          <TextField label="Name for this account" value={alias} onInput={setAlias} data-autofocus
                     hint="Letters, digits, - and _; for example work or personal." />
        </form>
      ) : (
        <ol class="steps">
          <li>In a terminal, start Claude Code with this profile:
            <div class="code-row"><code class="mono">{command}</code>
              <Button variant="flat" onClick={copy}>{copied ? "Copied" : "Copy"}</Button></div>
          </li>
          <li>Type <code class="mono">/login</code> and sign in with the account you want to save as “{pending.alias}”.</li>
          <li>{verified
            ? <span class="tone-ok">Signed in as {verified.email}.</span>
            : <Loading label="Waiting for the sign-in…" />}</li>
        </ol>
      )}
      {error ? <ErrorRow error={error} /> : null}
      <div class="dialog-actions">
        <Button onClick={cancel} disabled={busy}>Cancel</Button>
        {!pending ? <Button variant="suggested" busy={busy} disabled={!alias} onClick={prepare}>Continue</Button> : null}
        {verified ? <Button variant="suggested" busy={busy} onClick={finish}>Save account</Button> : null}
      </div>
    </div>
  );
}
