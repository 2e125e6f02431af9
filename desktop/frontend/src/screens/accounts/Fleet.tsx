// Quota across this computer and the paired machines, asked over SSH on demand.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { call } from "../../api/client";
import type { FleetMachine } from "../../api/records";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { Loading } from "../../components/Loading";
import { MenuButton } from "../../components/Popover";
import { RelTime } from "../../components/RelTime";
import { RenameDialog } from "../../components/RenameDialog";
import { formatCost, formatPercent, parseTime } from "../../lib/format";
import { meterTone, providerName, quotaFailure } from "../../lib/quota";
import { navigate } from "../../stores/router";
import { fleet } from "../../stores/quota";

const STATUS: Record<string, [string, string]> = {
  ok: ["Up to date", "ok"],
  offline: ["Offline", "warn"],
  update: ["Needs an update", "warn"],
  no_cli: ["Quillmore not installed", "warn"],
  error: ["Failed", "error"],
};

export function Fleet() {
  const [renaming, setRenaming] = useState<FleetMachine | null>(null);
  const f = fleet.state.value;
  // The first ask keeps its button, busy, while the machines answer. Once the table is drawn, the
  // focus that went with the button goes to Ask again under it, not to a control further up.
  const asked = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!f.data || !asked.current) return;
    asked.current = false;
    const at = document.activeElement;
    if (!at || at === document.body) box.current?.querySelector<HTMLElement>("[data-ask-again]")?.focus();
  }, [f.data]);
  const ask = () => {
    asked.current = true;
    void fleet.load(false);
  };
  if (!f.data && !f.error) {
    return (
      <div class="fleet-start">
        <p>See the quota of every account on this computer and on your paired machines side by side.</p>
        <Button busy={f.loading} onClick={ask}>
          Ask all machines
        </Button>
        {f.loading ? <Loading label="Asking your machines…" /> : null}
      </div>
    );
  }
  if (!f.data) return <ErrorRow error={quotaFailure(f.code, f.error!)} onRetry={() => void fleet.load(false)} />;
  const d = f.data;
  const labels = new Map(d.machines.map((m) => [m.id, m.label]));
  return (
    <div class="fleet" ref={box}>
      {f.error ? <ErrorRow error={quotaFailure(f.code, f.error)} /> : null}
      <table class="data-table">
        <caption class="visually-hidden">Machines</caption>
        <thead><tr><th scope="col">Machine</th><th scope="col">State</th><th scope="col">Last answer</th>
          <th scope="col" class="num">Claude</th><th scope="col" class="num">Codex</th><th scope="col" class="num">Cursor</th><th /></tr></thead>
        <tbody>
          {d.machines.map((m) => {
            const [label, tone] = STATUS[m.status] ?? [m.status, "neutral"];
            const seen = parseTime(m.seen_at);
            return (
              <tr key={m.id}>
                <th scope="row">{m.label}{m.local ? <span class="dim"> (this computer)</span> : null}</th>
                <td><span class={`state tone-${tone}`}>{label}</span></td>
                <td>{seen !== null ? <RelTime ms={seen} /> : "—"}</td>
                <td class="num">{formatCost(m.costs.claude)}</td>
                <td class="num">{formatCost(m.costs.codex)}</td>
                <td class="num">{formatCost(m.costs.cursor)}</td>
                <td class="actions">{m.profile ? (
                  <MenuButton label={`More for ${m.label}`} items={[{ label: "Rename…", onSelect: () => setRenaming(m) }]} />
                ) : null}</td>
              </tr>
            );
          })}
        </tbody>
        <tfoot><tr><th scope="row" colSpan={3}>This month{d.total.incomplete ? " (incomplete)" : ""}</th>
          <td class="num">{formatCost(d.total.costs.claude)}</td><td class="num">{formatCost(d.total.costs.codex)}</td>
          <td class="num">{formatCost(d.total.costs.cursor)}</td><td class="num strong">{formatCost(d.total.total)}</td></tr></tfoot>
      </table>
      {d.total.note ? <p class="note">{d.total.note}</p> : null}
      {d.machines.length <= 1 ? (
        <EmptyState icon="devices" title="No paired machines"
          actions={<Button onClick={() => navigate("devices")}>Pair a machine</Button>}>
          Pair the machines you run agents on to see their accounts here too.
        </EmptyState>
      ) : null}
      {d.accounts.length ? (
        <table class="data-table">
          <caption class="visually-hidden">Accounts across machines</caption>
          <thead><tr><th scope="col">Account</th><th scope="col">Machines</th></tr></thead>
          <tbody>
            {d.accounts.map((a) => (
              <tr key={a.provider + a.name}>
                <th scope="row">{providerName(a.provider)} · {a.name}</th>
                <td><div class="chips">{a.machines.map((c) => (
                  <span key={c.machine} class={`chip tone-${meterTone(c.pct_left)}`} title={c.different ? "Another account is active here" : ""}>
                    {labels.get(c.machine) ?? c.machine}{c.active ? " ●" : ""}{c.pct_left !== null ? ` ${formatPercent(c.pct_left)}` : ""}
                  </span>))}</div></td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <Button variant="flat" icon="refresh" busy={f.loading} onClick={() => void fleet.load(true)} data-ask-again>
        Ask again
      </Button>
      {renaming ? (
        <RenameDialog title="Rename machine" label="Name" current={renaming.label} onClose={() => setRenaming(null)}
          onRename={async (label) => {
            await call("machine_rename", { id: renaming.profile!, label });
            void fleet.load(false);
          }} />
      ) : null}
    </div>
  );
}
