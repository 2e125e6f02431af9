// Devices: the machines and phones paired with this computer. Pairing itself comes with the
// devices view; until then this screen lists what is paired.
import { useEffect } from "preact/hooks";
import { call } from "../../api/client";
import { EmptyState } from "../../components/EmptyState";
import { ErrorRow } from "../../components/ErrorRow";
import { Skeleton } from "../../components/Loading";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { resource } from "../../lib/resource";

const machines = resource(() => call("machines_list"));

export function Devices() {
  useEffect(() => void machines.load(), []);
  const s = machines.state.value;
  return (
    <div class="screen" data-testid="devices">
      <ScreenHeader title="Devices" />
      <Section title="Machines">
        {s.error ? <ErrorRow error={s.error} onRetry={() => void machines.load()} /> : null}
        {!s.data && !s.error ? <Skeleton rows={2} /> : null}
        {s.data && s.data.length === 0 ? (
          <EmptyState icon="devices" title="No paired machines">
            Machines you add to Quillmore's multiplexer with <code class="mono">mulvo machine add</code> appear here.
          </EmptyState>
        ) : null}
        {s.data && s.data.length ? (
          <ul class="rows">{s.data.map((m) => (
            <li class="row" key={m.id}><span class="row-text"><span class="row-title">{m.label}</span>
              <span class="row-sub mono">{m.target}</span></span>
              <span class="state">{m.enabled ? "Enabled" : "Disabled"}</span></li>))}</ul>
        ) : null}
      </Section>
    </div>
  );
}
