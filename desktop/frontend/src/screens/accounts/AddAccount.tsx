// Adding an account: Claude Code through a profile of its own; Codex and Cursor by saving the
// login the user is signed in with now.
import { useEffect, useState } from "preact/hooks";
import { call, errorText } from "../../api/client";
import type { Provider } from "../../api/records";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { ErrorRow } from "../../components/ErrorRow";
import { Segmented } from "../../components/Segmented";
import { TextField } from "../../components/TextField";
import { providerName } from "../../lib/quota";
import { addAccount } from "../../stores/accounts";
import { ClaudeSignIn } from "./ClaudeSignIn";

export function AddAccount({ onClose, initial = "claude" }: { onClose: () => void; initial?: Provider }) {
  const [provider, setProvider] = useState<Provider>(initial);
  const [alias, setAlias] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [live, setLive] = useState<{ alias: string | null } | { error: string } | null>(null);

  useEffect(() => {
    setLive(null);
    setError(null);
    if (provider === "claude") return;
    let current = true;
    call("account_live", { provider }).then(
      (a) => current && setLive({ alias: a }),
      (e) => current && setLive({ error: errorText(e) }),
    );
    return () => { current = false; };
  }, [provider]);

  const save = async (e?: Event) => {
    e?.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await addAccount(provider, alias);
      onClose();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Dialog title="Add an account" onClose={onClose} wide>
      <Segmented label="Agent" value={provider} onChange={setProvider}
        options={(["claude", "codex", "cursor"] as Provider[]).map((p) => ({ value: p, label: providerName(p) }))} />
      {provider === "claude" ? (
        <ClaudeSignIn onDone={onClose} onCancel={onClose} />
      ) : (
        <form class="add-form" onSubmit={save}>
          <p>Saves the {providerName(provider)} login you are signed in with now, so that you can switch back to it later.</p>
          {live && "alias" in live && live.alias ? (
            <p class="note">This login is already saved as “{live.alias}”.</p>
          ) : null}
          {live && "error" in live ? <ErrorRow error={live.error} /> : null}
          <TextField label="Name for this account" value={alias} onInput={setAlias} data-autofocus
                     hint="Letters, digits, - and _; for example work or personal." />
          {error ? <ErrorRow error={error} /> : null}
          <div class="dialog-actions">
            <Button onClick={onClose} disabled={busy}>Cancel</Button>
            <Button variant="suggested" busy={busy} disabled={!alias} onClick={save}>Save account</Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}
