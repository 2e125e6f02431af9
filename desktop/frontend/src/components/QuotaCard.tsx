// One account's quota: its name and plan, its state, and a meter per window.
import type { QuotaAccount } from "../api/records";
import { providerName, stateView } from "../lib/quota";
import { ErrorRow } from "./ErrorRow";
import { QuotaMeter } from "./QuotaMeter";

export function QuotaCard({ account, compact, actions }: {
  account: QuotaAccount;
  compact?: boolean;
  actions?: preact.ComponentChildren;
}) {
  const state = stateView(account.state);
  const windows = account.windows.filter((w) => w.left !== null || w.resets_at !== null);
  return (
    <div class={`quota-card${compact ? " quota-card-compact" : ""}`} data-provider={account.provider}>
      <div class="quota-head">
        <div class="quota-title">
          <span class="quota-provider">{providerName(account.provider)}</span>
          <span class="quota-name" title={account.name}>{account.name}</span>
          {account.tier ? <span class="pill">{account.tier}</span> : null}
        </div>
        {compact ? null : <span class={`state tone-${state.tone}`}>{state.label}</span>}
        {actions}
      </div>
      {state.detail && state.tone === "error" ? <ErrorRow error={state.detail} /> : null}
      {state.detail && state.tone !== "error" ? <p class="dim">{state.detail}</p> : null}
      {windows.length ? (
        <div class="meters">{windows.map((w) => <QuotaMeter key={w.label} window={w} compact={compact} />)}</div>
      ) : state.tone === "error" ? null : <p class="dim">No quota windows reported yet.</p>}
    </div>
  );
}
