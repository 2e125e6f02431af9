// The tray window (320 x 380, under the menu-bar icon): the active accounts' quota at a glance,
// the agents that need the user, and the way to the main window. It reads its data when it
// starts and whenever it gains focus.
import { render } from "preact";
import { useEffect } from "preact/hooks";
import { call, windows } from "../api/client";
import { sendToMain } from "../app/handoff";
import { Button } from "../components/Button";
import { keepFocus } from "../components/keepFocus";
import { ErrorRow } from "../components/ErrorRow";
import { Skeleton } from "../components/Loading";
import { QuotaMeter } from "../components/QuotaMeter";
import { agentName } from "../lib/agents";
import { activeAccounts, providerName, stateView } from "../lib/quota";
import { readSnapshots, summary } from "../stores/agents";
import { quota } from "../stores/quota";

function reload(): void {
  void quota.load(false);
  void readSnapshots();
}

// Escape puts the tray away, as a panel opened from the menu bar goes.
function putAway(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  e.preventDefault();
  void windows.hide().catch(() => null);
}

async function open(screen: "overview" | "workspaces" | "accounts", params?: Record<string, string>) {
  sendToMain(screen, params);
  await windows.showMain();
  await windows.hide().catch(() => null);
}

export function TrayView() {
  useEffect(() => {
    reload();
    addEventListener("focus", reload);
    addEventListener("keydown", putAway);
    return () => {
      removeEventListener("focus", reload);
      removeEventListener("keydown", putAway);
    };
  }, []);
  const q = quota.state.value;
  const s = summary.value;
  const active = q.data ? activeAccounts(q.data.accounts) : [];
  return (
    <div class="tray">
      <header class="tray-head">
        <img src="/brand/mascot.svg" alt="" width="24" height="24" />
        <h1 class="tray-title">Quillmore</h1>
        <span class={`state tone-${s.needs.length ? "warn" : "neutral"}`}>
          {s.needs.length ? `${s.needs.length} waiting` : s.working.length ? `${s.working.length} working` : "All quiet"}
        </span>
      </header>
      <main class="tray-body" tabIndex={0} aria-label="Agents and quota">
        {s.needs.length ? (
          <section aria-label="Agents that need you" class="tray-section">
            <h2>Needs you</h2>
            <ul class="rows">{s.needs.map((a) => (
              <li class="row" key={a.machineId + a.paneId}>
                <span class="dot tone-warn" aria-hidden="true" />
                <span class="row-text"><span class="row-title">{agentName(a.agent)}</span>
                  <span class="row-sub">{a.workspace || a.title}</span></span>
                <Button variant="flat" onClick={() => open("workspaces", { machine: a.machineId, pane: a.paneId })}>Open</Button>
              </li>))}</ul>
          </section>
        ) : null}
        <section aria-label="Quota" class="tray-section">
          <h2>Quota</h2>
          {q.error ? <ErrorRow error={q.error} /> : null}
          {!q.data && !q.error ? <Skeleton rows={2} /> : null}
          {q.data && !active.length ? <p class="dim">No account to watch. Add one in Quillmore.</p> : null}
          {active.map((a) => {
            const st = stateView(a.state);
            return (
              <div class="tray-account" key={a.provider + a.name}>
                <div class="tray-account-head"><span class="row-title">{providerName(a.provider)}</span>
                  <span class="row-sub" title={a.name}>{a.name}</span></div>
                {st.tone === "error" ? <ErrorRow error={st.detail ?? st.label} /> : null}
                {a.windows.filter((w) => w.left !== null).map((w) => <QuotaMeter key={w.label} window={w} compact />)}
              </div>
            );
          })}
        </section>
      </main>
      <footer class="tray-foot">
        <Button variant="suggested" icon="open" onClick={() => open("overview")}>Open Quillmore</Button>
        <Button variant="flat" onClick={() => call("app_quit", { ask: true })}>Quit</Button>
      </footer>
    </div>
  );
}

export function mountTray(root: HTMLElement): void {
  document.body.classList.add("tray-view");
  // A row that goes when the data is read again hands the focus on, as in the main window.
  keepFocus();
  render(<TrayView />, root);
}
