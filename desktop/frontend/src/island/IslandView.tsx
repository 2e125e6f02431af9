// The island: a small floating panel above other windows that shows the agents that are working
// or waiting. It never takes focus: nothing here asks for it, and its controls are not in the
// tab order. It reads the agents while it is shown.
import { render } from "preact";
import { useEffect } from "preact/hooks";
import { windows } from "../api/client";
import { sendToMain } from "../app/handoff";
import { agentName, statusText } from "../lib/agents";
import { readSnapshots, summary } from "../stores/agents";

const POLL_MS = 3000;

export function IslandView() {
  useEffect(() => {
    let timer = 0;
    const tick = () => {
      if (document.visibilityState === "visible") void readSnapshots();
      timer = window.setTimeout(tick, POLL_MS);
    };
    tick();
    return () => clearTimeout(timer);
  }, []);
  const s = summary.value;
  const shown = [...s.needs, ...s.working].slice(0, 3);
  return (
    <main class={`island island-${s.face}`}>
      <h1 class="visually-hidden">Quillmore</h1>
      <img class="mascot" src="/brand/mascot.svg" alt="Quillmore" draggable={false}
           onMouseDown={(e) => void windows.dragFromPress(e).catch(() => null)} />
      {shown.length ? (
        <ul class="island-agents" aria-label="Agents">
          {shown.map((a) => (
            <li key={a.machineId + a.paneId}>
              <button type="button" tabIndex={-1} class={`island-agent status-${a.status}`}
                      title={`${agentName(a.agent)}: ${statusText(a.status)}`}
                      onClick={() => { sendToMain("workspaces", { machine: a.machineId, pane: a.paneId }); void windows.showMain(); }}>
                <span class="dot" aria-hidden="true" />{agentName(a.agent)}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </main>
  );
}

export function mountIsland(root: HTMLElement): void {
  document.documentElement.classList.add("transparent");
  document.body.classList.add("island-view");
  render(<IslandView />, root);
}
