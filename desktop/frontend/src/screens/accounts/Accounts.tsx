// Accounts and quota: the saved accounts of each agent with the active one marked, their quota
// windows, switching, adding and removing; the month's estimated cost; the quota of every paired
// machine; and Claude Code's status line.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../api/client";
import type { Account, Provider, QuotaAccount } from "../../api/records";
import { refreshTick } from "../../stores/refresh";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { Skeleton } from "../../components/Loading";
import { MenuButton } from "../../components/Popover";
import { QuotaCard } from "../../components/QuotaCard";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { formatCost } from "../../lib/format";
import { providerName, quotaFailure } from "../../lib/quota";
import { accounts, claudeSelected, removeAccount, useAccount } from "../../stores/accounts";
import { quota, refreshQuota } from "../../stores/quota";
import { toast } from "../../stores/toasts";
import { AddAccount } from "./AddAccount";
import { ClaudeSignIn } from "./ClaudeSignIn";
import { Fleet } from "./Fleet";
import { StatusLine } from "./StatusLine";
import { Dialog } from "../../components/Dialog";

const PROVIDERS: Provider[] = ["claude", "codex", "cursor"];

function quotaOf(list: QuotaAccount[] | undefined, a: Account): QuotaAccount | undefined {
  return list?.find((q) => q.provider === a.provider && q.name === a.alias);
}

function AccountRow({ account, q, onSave }: { account: Account; q: QuotaAccount | undefined; onSave?: (p: Provider) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  // A Claude account without a profile of its own (one saved before profiles, or a sign-in left
  // pending when the page was loaded again) cannot be switched to: its row offers the sign-in,
  // which takes up a pending profile where it stood.
  const [signingIn, setSigningIn] = useState(false);
  const needsSignIn = account.provider === "claude" && account.switchable && !account.native;
  const use = async () => {
    setBusy(true);
    setError(null);
    try {
      await useAccount(account.provider, account.alias);
      toast(`${providerName(account.provider)} now uses “${account.alias}”.`);
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };
  const refresh = async () => {
    setError(null);
    try {
      await refreshQuota(account.provider, account.alias);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const label = `${providerName(account.provider)} account ${account.alias}`;
  return (
    <li class={`account${account.active ? " account-active" : ""}`} aria-label={label} data-alias={account.alias}>
      <div class="account-head">
        <div class="row-text">
          <span class="row-title">{account.alias}
            {account.active ? <span class="pill pill-accent">Active</span> : null}
            {account.tier ? <span class="pill">{account.tier}</span> : null}</span>
          <span class="row-sub">{account.switchable
            ? account.email && account.email !== account.alias ? account.email : ""
            : account.alias === "Signed out" ? "Not signed in" : "Signed in now, not saved"}</span>
        </div>
        {!account.switchable && account.alias !== "Signed out" && account.provider !== "claude" && onSave
          ? <Button onClick={() => onSave(account.provider)}>Save…</Button> : null}
        {needsSignIn ? (
          <Button onClick={() => setSigningIn(true)}>Sign in…</Button>
        ) : account.switchable && !account.active ? (
          <Button busy={busy} onClick={use}>
            Use
          </Button>
        ) : null}
        {account.switchable ? (
          <MenuButton label={`More for ${account.alias}`} items={[
            { label: "Refresh quota", onSelect: () => void refresh() },
            { label: "Remove…", destructive: true, onSelect: () => setRemoving(true) },
          ]} />
        ) : null}
      </div>
      {q ? <QuotaCard account={q} compact /> : null}
      {error ? <ErrorRow error={error} /> : null}
      {signingIn ? (
        <Dialog title="Sign in to Claude Code" onClose={() => setSigningIn(false)} wide>
          <ClaudeSignIn
            initialAlias={account.alias}
            onDone={() => setSigningIn(false)}
            onCancel={() => setSigningIn(false)}
          />
        </Dialog>
      ) : null}
      {removing ? (
        <ConfirmDialog title={`Remove “${account.alias}”?`} confirmLabel="Remove"
          onConfirm={() => removeAccount(account.provider, account.alias)} onClose={() => setRemoving(false)}>
          <p>Quillmore forgets this saved {providerName(account.provider)} login. The account itself is not touched,
            and you can save it again later.</p>
        </ConfirmDialog>
      ) : null}
    </li>
  );
}

// The selected Claude Code profile, and why it cannot be used when it cannot; shown once a
// Claude account has been set up.
function ClaudeProfile({ native }: { native: boolean }) {
  const [signIn, setSignIn] = useState<string | null>(null);
  const s = claudeSelected.state.value;
  if (!native || (!s.error && !s.data)) return null;
  return (
    <div class="claude-profile">
      {s.data ? <p class="dim">Claude Code uses the profile “{s.data.alias}”.</p> : null}
      {s.error ? (
        <div class="row">
          <ErrorRow error={s.error} />
          {s.code === "sign_in_again" ? <Button onClick={() => setSignIn(s.data?.alias ?? "")}>Sign in again…</Button> : null}
        </div>
      ) : null}
      {signIn !== null ? (
        <Dialog title="Sign in to Claude Code" onClose={() => setSignIn(null)} wide>
          <ClaudeSignIn initialAlias={signIn} onDone={() => setSignIn(null)} onCancel={() => setSignIn(null)} />
        </Dialog>
      ) : null}
    </div>
  );
}

// `start: "add"` opens the add dialog at once.
export function Accounts({ params }: { params?: Record<string, string> }) {
  const [adding, setAdding] = useState<Provider | null>(params?.start === "add" ? "claude" : null);
  const tick = refreshTick.value;
  useEffect(() => {
    void accounts.load();
    void quota.load(false);
    void claudeSelected.load();
  }, [tick]);
  const list = accounts.state.value;
  const q = quota.state.value;
  const report = q.data;
  const listed = new Set((list.data ?? []).map((a) => a.provider + "/" + a.alias));
  const others = (report?.accounts ?? []).filter((a) => !listed.has(a.provider + "/" + a.name));
  return (
    <div class="screen" data-testid="accounts">
      <ScreenHeader title="Accounts">
        <Button icon="refresh" busy={q.loading} onClick={() => void quota.load(true)}>Refresh quota</Button>
        <Button variant="suggested" icon="plus" onClick={() => setAdding("claude")}>Add account</Button>
      </ScreenHeader>
      {list.error ? <ErrorRow error={list.error} onRetry={() => void accounts.load()} /> : null}
      {q.error ? <ErrorRow error={quotaFailure(q.code, q.error)} onRetry={() => void quota.load(false)} /> : null}
      {!list.data && !list.error ? <Skeleton rows={4} /> : null}
      {list.data ? PROVIDERS.map((p) => {
        const rows = list.data!.filter((a) => a.provider === p);
        return (
          <Section key={p} title={providerName(p)} id={`accounts-${p}`}
            actions={<Button variant="flat" icon="plus" onClick={() => setAdding(p)}>Add</Button>}>
            {p === "claude" ? <ClaudeProfile native={rows.some((a) => a.native)} /> : null}
            {rows.length ? (
              <ul class="accounts">{rows.map((a) => <AccountRow key={a.alias} account={a} q={quotaOf(report?.accounts, a)} onSave={setAdding} />)}</ul>
            ) : (
              <p class="dim empty-line">No {providerName(p)} account yet. {p === "claude"
                ? "Add one to sign in with a profile of its own."
                : `Sign in with ${providerName(p)}, then add the account to keep its login.`}</p>
            )}
          </Section>
        );
      }) : null}
      {others.length ? (
        <Section title="Other agents">
          <div class="quota-grid">{others.map((a) => <QuotaCard key={a.provider + a.name} account={a} />)}</div>
        </Section>
      ) : null}
      {report ? (
        <Section title="This month" subtitle="Estimated cost of the tokens used, at API prices">
          <table class="data-table">
            <thead><tr><th scope="col">Agent</th><th scope="col" class="num">Cost</th><th scope="col">Kind</th></tr></thead>
            <tbody>
              {(["claude", "codex", "cursor"] as const).map((p) => (
                <tr key={p}><th scope="row">{providerName(p)}</th><td class="num">{formatCost(report.monthly_costs[p])}</td>
                  <td class="dim">{report.monthly_costs[p] === null ? "not known" : report.monthly_estimated[p] ? "estimate" : "billed"}</td></tr>
              ))}
            </tbody>
          </table>
          {report.monthly_note ? <p class="note">{report.monthly_note}</p> : null}
        </Section>
      ) : null}
      <Section title="All machines" id="accounts-fleet"><Fleet /></Section>
      <Section title="Claude Code status line" id="accounts-statusline"><StatusLine /></Section>
      {adding ? <AddAccount initial={adding} onClose={() => setAdding(null)} /> : null}
      {list.data && list.data.length === 0 && !report?.accounts.length ? (
        <EmptyState icon="accounts" title="No accounts yet">Add the accounts you use with your agents to switch between them and watch their limits.</EmptyState>
      ) : null}
    </div>
  );
}
