// Secrets: agents' requests for a value, answered here with the value and what it may be used
// for, or refused; the saved secrets with their permissions, replaced or deleted (after a
// confirm); and the keyring's state. A typed value lives in its password field until the call
// that stores it returns, and is never shown, kept or logged after that.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call, errorCode, errorText } from "../../api/client";
import type { PendingSecret, SecretOperation, SecretProvider, SecretSummary } from "../../api/records";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { TextField } from "../../components/TextField";
import { refreshTick } from "../../stores/refresh";
import { backend, declareReady, loadError, ownRequests, pending, refreshSecrets, requestOwn, saved } from "../../stores/secrets";
import { backendProblem, leftText, operationsFor, PROVIDERS, providerLabel, secondsLeft, secretFailure, staleAfter } from "./model";
import type { SecretAction } from "./model";

// The failure of `action` on the secret `name` in the user's words; a list that the failure shows
// to be out of date is read again.
function failed(action: SecretAction, e: unknown, name: string): string {
  if (staleAfter(errorCode(e))) void refreshSecrets();
  return secretFailure(action, errorCode(e), errorText(e), name);
}

function Operations({ provider, chosen, onChange }: {
  provider: SecretProvider;
  chosen: SecretOperation[];
  onChange: (ops: SecretOperation[]) => void;
}) {
  const ops = operationsFor(provider);
  if (!ops.length) return null;
  return (
    <fieldset class="secret-ops">
      <legend>Quillmore may use it to</legend>
      {ops.map((o) => (
        <div key={o.value} class="secret-op">
          <label class="radio">
            <input type="checkbox" checked={chosen.includes(o.value)} value={o.value}
                   onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked
                     ? [...chosen, o.value] : chosen.filter((c) => c !== o.value))} />
            {o.label}
          </label>
          <p class="field-note secret-op-result">{o.result}</p>
        </div>
      ))}
    </fieldset>
  );
}

// The request the user has just opened here (adding or replacing a secret): once drawn, it takes
// the focus on its value field, what is to be filled in next, instead of leaving it on the button
// that asked, which adding turns off with its name cleared.
let typeNext: string | null = null;

function Request({ request, receivedAt, own }: { request: PendingSecret; receivedAt: number; own: boolean }) {
  const row = useRef<HTMLLIElement>(null);
  useLayoutEffect(() => {
    if (typeNext !== request.id) return;
    typeNext = null;
    row.current?.querySelector<HTMLElement>("input[type=password]")?.focus();
  });
  const [value, setValue] = useState("");
  const [ops, setOps] = useState<SecretOperation[]>([]);
  const [busy, setBusy] = useState<"save" | "deny" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const left = secondsLeft(request, receivedAt, now);
  // A request whose time is up is expired by the broker at its next look: reading the list again
  // (a second later, and again while the broker still lists it) takes it off the screen instead
  // of leaving a request that can no longer be answered.
  const over = left <= 0;
  useEffect(() => {
    if (!over) return;
    const t = setTimeout(() => void refreshSecrets(), 1000);
    return () => clearTimeout(t);
  }, [over, receivedAt]);
  const run = async (what: "save" | "deny") => {
    setBusy(what);
    setError(null);
    try {
      if (what === "save") await call("secrets_submit", { requestId: request.id, value, allowedOperations: ops });
      else await call("secrets_deny", { requestId: request.id });
      await refreshSecrets();
    } catch (e) {
      setError(failed(what, e, request.name));
    } finally {
      // The value is dropped whatever the answer: a retry means typing it again.
      setValue("");
      setBusy(null);
    }
  };
  const agent = request.caller_chain.length ? `process ${request.caller_pid} (from ${request.caller_chain.join(" ← ")})` : `process ${request.caller_pid}`;
  return (
    <li class="secret-request" data-request={request.id} ref={row}>
      <div class="account-head">
        <span class="row-title">{request.name}</span>
        <span class="pill">{providerLabel(request.provider)}</span>
        {own ? <span class="pill pill-accent">Added by you</span> : <span class="row-sub secret-left">{leftText(left)}</span>}
      </div>
      <dl class="facts">
        {own ? null : <div><dt>Asked by</dt><dd>{agent}</dd></div>}
        {own ? null : <div><dt>Purpose</dt><dd>{request.purpose ?? "None given"}</dd></div>}
        {request.project ? <div><dt>Project</dt><dd>{request.project}</dd></div> : null}
      </dl>
      <TextField label="Value" type="password" value={value} onInput={setValue} />
      <Operations provider={request.provider} chosen={ops} onChange={setOps} />
      {error ? <ErrorRow error={error} /> : null}
      <div class="dialog-actions">
        <Button busy={busy === "deny"} disabled={!!busy} onClick={() => void run("deny")}>Deny</Button>
        <Button variant="suggested" busy={busy === "save"} disabled={!!busy || !value || left <= 0} onClick={() => void run("save")}>Approve</Button>
      </div>
    </li>
  );
}

function Saved({ secret, onDelete }: { secret: SecretSummary; onDelete: () => void }) {
  const [ops, setOps] = useState<SecretOperation[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The permissions are read again on Refresh (F5, Ctrl+R) with the lists.
  const tick = refreshTick.value;
  useEffect(() => {
    call("secrets_info", { secretId: secret.id }).then((i) => setOps(i.allowed_operations), (e) => setError(failed("read", e, secret.name)));
  }, [secret.id, tick]);
  const change = async (next: SecretOperation[]) => {
    setBusy(true);
    setError(null);
    try {
      await call("secrets_permissions", { secretId: secret.id, allowedOperations: next });
      setOps(next);
    } catch (e) {
      setError(failed("permissions", e, secret.name));
    } finally {
      setBusy(false);
    }
  };
  // Replacing asks for the value the way an agent does: a request of the same name appears above.
  const replace = async () => {
    setError(null);
    try {
      typeNext = await requestOwn(
        secret.project
          ? { name: secret.name, provider: secret.provider, project: secret.project }
          : { name: secret.name, provider: secret.provider },
      );
      await refreshSecrets();
    } catch (e) {
      setError(failed("replace", e, secret.name));
    }
  };
  return (
    <li class="account" data-secret={secret.name}>
      <div class="account-head">
        <span class="row-title">{secret.name}</span>
        <span class="pill">{providerLabel(secret.provider)}</span>
        {secret.project ? <span class="row-sub">{secret.project}</span> : null}
        <span class="spacer" />
        <Button variant="flat" onClick={() => void replace()}>Replace</Button>
        <Button variant="flat" onClick={onDelete}>Delete</Button>
      </div>
      {ops && operationsFor(secret.provider).length
        ? <fieldset disabled={busy} class="secret-ops-wrap"><Operations provider={secret.provider} chosen={ops} onChange={(n) => void change(n)} /></fieldset>
        : null}
      {error ? <ErrorRow error={error} /> : null}
    </li>
  );
}

function AddSecret() {
  const [name, setName] = useState("");
  const [provider, setProvider] = useState<SecretProvider>("generic");
  const [error, setError] = useState<string | null>(null);
  const add = async () => {
    setError(null);
    try {
      typeNext = await requestOwn({ name: name.trim(), provider });
      setName("");
      await refreshSecrets();
    } catch (e) {
      setError(failed("add", e, name.trim()));
    }
  };
  return (
    <form class="inline-form" onSubmit={(e) => { e.preventDefault(); if (name.trim()) void add(); }}>
      <TextField label="Name" value={name} onInput={setName} hint="For example GH_TOKEN." />
      <div class="field">
        <label for="secret-provider">Provider</label>
        <select id="secret-provider" class="select" value={provider}
                onChange={(e) => setProvider((e.currentTarget as HTMLSelectElement).value as SecretProvider)}>
          {PROVIDERS.map((p) => <option key={p.value} value={p.value}>{p.label}</option>)}
        </select>
      </div>
      <Button disabled={!name.trim()} onClick={() => void add()}>Add secret</Button>
      {error ? <ErrorRow error={error} /> : null}
    </form>
  );
}

export function Secrets() {
  const [deleting, setDeleting] = useState<SecretSummary | null>(null);
  // Read when shown and again on Refresh (F5, Ctrl+R), though the broker's events keep the lists
  // current: the keyring may have been locked or unlocked meanwhile, which sends no event. A
  // request keeps its row, and with it a value being typed.
  const tick = refreshTick.value;
  useEffect(() => void refreshSecrets(), [tick]);
  const problem = backendProblem(backend.value);
  const p = pending.value;
  return (
    <div class="screen" data-testid="secrets">
      <ScreenHeader title="Secrets" />
      {problem ? (
        <div class="backend-problem">
          <ErrorRow error={problem} onRetry={() => void declareReady()} />
        </div>
      ) : null}
      {loadError.value ? <ErrorRow error={loadError.value} onRetry={() => void refreshSecrets()} /> : null}
      <Section title="Requests" id="secret-requests" subtitle="Agents ask here for a value they may not see. Approve to store it in the keyring.">
        {p.list.length
          ? <ul class="accounts">{p.list.map((r) => <Request key={r.id} request={r} receivedAt={p.receivedAt} own={ownRequests.value.has(r.id)} />)}</ul>
          : <p class="empty-line">No agent is waiting for a secret.</p>}
      </Section>
      <Section title="Saved secrets" id="secret-saved">
        {saved.value && saved.value.length
          ? <ul class="accounts">{saved.value.map((s) => <Saved key={s.id} secret={s} onDelete={() => setDeleting(s)} />)}</ul>
          : saved.value ? <EmptyState icon="secrets" title="No saved secrets">Secrets that you approve for an agent appear here.</EmptyState> : null}
        <AddSecret />
      </Section>
      {deleting ? (
        <ConfirmDialog title={`Delete ${deleting.name}?`} confirmLabel="Delete" onClose={() => setDeleting(null)}
                       onConfirm={async () => {
                         try {
                           await call("secrets_delete", { secretId: deleting.id });
                         } catch (e) {
                           throw new Error(failed("delete", e, deleting.name));
                         }
                         await refreshSecrets();
                       }}>
          <p>The value is removed from the keyring. Agents that use {deleting.name} will have to ask for it again.</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
