// Devices: this computer and every paired device against the machines they may use, one grid;
// a device authorized for a machine now or put on its waiting list, removed after a confirm; the
// phones that receive alerts, with a test alert; and pairing a new phone or computer with a QR
// code whose request the user accepts or refuses.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, errorCode, errorText } from "../../api/client";
import type { DevicesView, PairRequest, PairStarted } from "../../api/records";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ErrorRow } from "../../components/ErrorRow";
import { Skeleton } from "../../components/Loading";
import { ScreenHeader } from "../../components/ScreenHeader";
import { ScrollBox } from "../../components/ScrollBox";
import { Section } from "../../components/Section";
import { resource } from "../../lib/resource";
import { refreshTick } from "../../stores/refresh";
import {
  alertSummary,
  cellActions,
  chipLabel,
  deviceFailure,
  offerLeft,
  pairFailure,
  shortFp,
  type CellAction,
  type PairAction,
} from "./model";

const view = resource(() => call("devices_list"));
const phones = resource(() => call("phones_list"));

type Row = DevicesView["devices"][number];

function Grid({ data, onRemove }: { data: DevicesView; onRemove: (row: Row) => void }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const act = async (row: Row, machine: string, action: CellAction) => {
    setBusy(`${row.fp}/${machine}`);
    setError(null);
    try {
      if (action === "authorize") await call("device_authorize", { fp: row.fp, machine });
      else await call("device_defer", { fp: row.fp, machine });
      await view.load();
    } catch (e) {
      if (errorCode(e) === "not_found") void view.load();
      const label = data.machines.find((m) => m.id === machine)?.label ?? machine;
      setError(deviceFailure(action, errorCode(e), errorText(e), row.name, label));
    } finally {
      setBusy(null);
    }
  };
  return (
    <>
      {error ? <ErrorRow error={error} /> : null}
      <ScrollBox class="grid-scroll" label="Devices and machines">
        <table class="data-table devices-grid" data-testid="devices-grid">
          <thead><tr><th>Device</th>
            {data.machines.map((m) => <th key={m.id} data-machine={m.id}>{m.label}{m.online ? null : <span class="cell-sub">Offline</span>}</th>)}
            <th class="actions"><span class="visually-hidden">Actions</span></th></tr></thead>
          <tbody>{data.devices.map((row) => (
            <tr key={row.fp || "this"} data-device={row.this ? "this" : row.fp}>
              <th><span class="cell-title">{row.name}</span>
                <span class="cell-sub mono" title={row.fp}>{row.revoking ? "Being removed" : shortFp(row.fp)}</span></th>
              {data.machines.map((m) => (
                <td key={m.id} data-machine={m.id}>
                  <span class={`chip chip-${row.chips[m.id] ?? "none"}`}>{chipLabel(row.chips[m.id])}</span>
                  {cellActions(row, m.id).map((a) => (
                    <Button key={a} variant="flat" busy={busy === `${row.fp}/${m.id}`} disabled={!!busy}
                            onClick={() => void act(row, m.id, a)}>{a === "authorize" ? "Authorize" : "Later"}</Button>
                  ))}
                </td>
              ))}
              <td class="actions">{row.this ? null : <Button variant="flat" onClick={() => onRemove(row)}>Remove</Button>}</td>
            </tr>
          ))}</tbody>
        </table>
      </ScrollBox>
    </>
  );
}

// One pairing from offer to decision. The offer's payload carries a one-time key: it is shown
// only as the QR code and never written anywhere else by the page.
type Accepted = { fp: string; machines: string[] };

// After an accepted pairing the device still has its own half to finish (it installs its lasting
// key): until then the grid would show it waiting. The grid is read again until the device is no
// longer waiting on the machines it was accepted for, 20 reads half a second apart at most.
async function settle({ fp, machines }: Accepted): Promise<void> {
  for (let i = 0; i < 20; i++) {
    const row = (await view.load())?.devices.find((r) => r.fp === fp);
    if (row && machines.every((m) => row.chips[m] !== "pending")) return;
    await new Promise((r) => setTimeout(r, 500));
  }
}

function Pairing({ machines, onDone, startNow }: { machines: DevicesView["machines"]; onDone: (accepted?: Accepted) => void; startNow?: boolean }) {
  const [offer, setOffer] = useState<{ started: PairStarted; at: number } | null>(null);
  const [request, setRequest] = useState<PairRequest | null>(null);
  const [chosen, setChosen] = useState<string[]>(["local"]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(Date.now());
  const active = useRef(false);

  useEffect(() => () => {
    if (active.current) void call("pair_cancel").catch(() => null);
  }, []);
  const left = offer ? offerLeft(offer.started.ttl, now - offer.at) : 0;
  useEffect(() => {
    if (!offer || !offer.started.payload || request) return;
    const t = setInterval(async () => {
      setNow(Date.now());
      const r = await call("pair_poll").catch(() => null);
      if (r) setRequest(r);
    }, 1000);
    return () => clearInterval(t);
  }, [offer, request]);

  const start = async () => {
    setBusy(true);
    setError(null);
    setRequest(null);
    try {
      const started = await call("pair_start");
      active.current = !!started.payload;
      setOffer({ started, at: Date.now() });
      setNow(Date.now());
    } catch (e) {
      setError(pairFailure("start", errorCode(e), errorText(e)));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => { if (startNow) void start(); }, []);
  const finish = async (action: PairAction, run: () => Promise<unknown>, accepted?: Accepted) => {
    setBusy(true);
    setError(null);
    try {
      await run();
      active.current = false;
      setOffer(null);
      setRequest(null);
      onDone(accepted);
    } catch (e) {
      setError(pairFailure(action, errorCode(e), errorText(e), request?.name));
    } finally {
      setBusy(false);
    }
  };
  const decide = (allow: boolean) => {
    const fp = request!.fp;
    const picked = allow ? chosen : [];
    return finish(
      allow ? "accept" : "refuse",
      () => call("pair_decide", { allow, machines: picked, fp }),
      allow ? { fp, machines: picked } : undefined,
    );
  };

  if (!offer) {
    return (
      <div class="pairing" data-testid="pairing">
        <p class="empty-line">Pair a phone or another computer: it scans a code and asks to connect over SSH. You decide which machines it may use.</p>
        {error ? <ErrorRow error={error} /> : null}
        <div><Button variant="suggested" icon="qr" busy={busy} onClick={() => void start()}>Pair a device</Button></div>
      </div>
    );
  }
  if (!offer.started.payload) {
    return (
      <div class="pairing" data-testid="pairing">
        <ErrorRow error="This computer has no network connection that a device could reach." />
        <div class="dialog-actions">
          <Button onClick={() => setOffer(null)}>Close</Button>
          <Button
            onClick={() =>
              void call("open_network_settings").catch((e) =>
                setError(pairFailure("network", errorCode(e), errorText(e))),
              )
            }>
            Network settings
          </Button>
          <Button variant="suggested" busy={busy} onClick={() => void start()}>
            Try again
          </Button>
        </div>
        {error ? <ErrorRow error={error} /> : null}
      </div>
    );
  }
  return (
    <div class="pairing" data-testid="pairing">
      {request ? (
        <div class="pair-request" data-testid="pair-request">
          <p><strong>{request.name}</strong> asks to pair.</p>
          <p class="row-sub mono">{request.fp}</p>
          <fieldset class="secret-ops">
            <legend>It may use</legend>
            {machines.map((m) => (
              <label key={m.id} class="radio">
                <input type="checkbox" value={m.id} checked={chosen.includes(m.id)}
                       onChange={(e) => setChosen((e.currentTarget as HTMLInputElement).checked ? [...chosen, m.id] : chosen.filter((c) => c !== m.id))} />
                {m.label}
              </label>
            ))}
          </fieldset>
          <div class="dialog-actions">
            <Button disabled={busy} onClick={() => void decide(false)}>Refuse</Button>
            <Button variant="suggested" busy={busy} disabled={!chosen.length} onClick={() => void decide(true)}>Accept</Button>
          </div>
        </div>
      ) : (
        <div class="pair-offer">
          {/* An image, not inline markup: the SVG is shown and never run as part of the page. */}
          <img class="qr" alt="Pairing code" src={"data:image/svg+xml;charset=utf-8," + encodeURIComponent(offer.started.svg)} />
          <div class="pair-facts">
            <p>Scan this code with the device. {left > 0 ? `It is valid for ${left} s.` : "The code has expired."}</p>
            <ul class="rows">{offer.started.routes.map((r) => (
              <li class="row" key={r.ip}><span class="row-text"><span class="row-title">{r.name ?? r.kind}</span>
                <span class="row-sub mono">{r.ip}{r.subnet ? ` · ${r.subnet}` : ""}</span></span></li>))}</ul>
            <div class="dialog-actions">
              <Button disabled={busy} onClick={() => void finish("cancel", () => call("pair_cancel"))}>
                Cancel
              </Button>
              {left <= 0 ? (
                <Button variant="suggested" busy={busy} onClick={() => void start()}>
                  New code
                </Button>
              ) : null}
            </div>
          </div>
        </div>
      )}
      {error ? <ErrorRow error={error} /> : null}
    </div>
  );
}

// Phones that receive alerts, with the settings each chose on the phone, and a test alert whose
// outcome is shown on its row.
function Phones() {
  const [sent, setSent] = useState<Record<string, { busy?: boolean; ok?: boolean; error?: string }>>({});
  const tick = refreshTick.value;
  useEffect(() => void phones.load(), [tick]);
  const s = phones.state.value;
  const test = async (id: string) => {
    setSent((m) => ({ ...m, [id]: { busy: true } }));
    try {
      await call("phone_test_push", { id });
      setSent((m) => ({ ...m, [id]: { ok: true } }));
    } catch (e) {
      setSent((m) => ({ ...m, [id]: { error: errorText(e) } }));
    }
  };
  if (s.error) return <ErrorRow error={s.error} onRetry={() => void phones.load()} />;
  if (!s.data) return <Skeleton rows={1} />;
  if (!s.data.length) return <p class="empty-line">No phone receives alerts yet. Pair a phone and turn alerts on in its app.</p>;
  return (
    <ul class="rows" data-testid="phones">{s.data.map((p) => {
      const a = alertSummary(p);
      const r = sent[p.id] ?? {};
      return (
        <li class="row" key={p.id} data-phone={p.id}>
          <span class="row-text"><span class="row-title">{p.name}</span>
            <span class="row-sub">{[a.kinds, a.when, a.quiet].filter(Boolean).join(" · ")}</span>
            {r.ok ? <span class="row-sub">Test alert sent.</span> : null}
            {r.error ? <ErrorRow error={r.error} /> : null}</span>
          <Button variant="flat" busy={r.busy} onClick={() => void test(p.id)}>Send test</Button>
        </li>
      );
    })}</ul>
  );
}

// `start: "pair"` shows a pairing code at once.
export function Devices({ params }: { params?: Record<string, string> }) {
  const [removing, setRemoving] = useState<Row | null>(null);
  const tick = refreshTick.value;
  useEffect(() => void view.load(), [tick]);
  const s = view.state.value;
  return (
    <div class="screen" data-testid="devices">
      <ScreenHeader title="Devices" />
      <Section title="Paired devices" subtitle="Which machines each device may reach over SSH.">
        {s.error ? <ErrorRow error={s.error} onRetry={() => void view.load()} /> : null}
        {!s.data && !s.error ? <Skeleton rows={2} /> : null}
        {s.data ? <Grid data={s.data} onRemove={setRemoving} /> : null}
      </Section>
      <Section title="Phones" subtitle="Alerts go to these phones; each phone chooses which.">
        <Phones />
      </Section>
      <Section title="Pair a device">
        <Pairing machines={s.data?.machines ?? [{ id: "local", label: "This computer", online: true }]} startNow={params?.start === "pair"} onDone={(accepted) => void (accepted ? settle(accepted) : view.load())} />
      </Section>
      {removing ? (
        <ConfirmDialog title={`Remove ${removing.name}?`} confirmLabel="Remove" onClose={() => setRemoving(null)}
                       onConfirm={async () => {
                         try {
                           await call("device_remove", { fp: removing.fp });
                         } catch (e) {
                           if (errorCode(e) === "not_found") void view.load();
                           throw new Error(deviceFailure("remove", errorCode(e), errorText(e), removing.name));
                         }
                         await view.load();
                       }}>
          <p>{removing.name} loses its access to every machine it was authorized for. To use it again, pair it again.</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
