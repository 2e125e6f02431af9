// Go to any pane by typing part of its name, its workspace's, its machine's or its agent's:
// arrows move the choice, Enter opens it.
import { useEffect, useRef, useState } from "preact/hooks";
import { Dialog } from "../../components/Dialog";
import { agentName } from "../../lib/agents";
import { matchPanes, type SwitchEntry } from "../../lib/workspaces";

export function QuickSwitcher({ entries, onPick, onClose }: {
  entries: readonly SwitchEntry[];
  onPick: (entry: SwitchEntry) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const found = matchPanes(entries, query);
  const chosen = Math.min(at, Math.max(0, found.length - 1));
  // The list follows the choice, so that the pane Enter opens is the one in view.
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    list.current?.querySelector("[aria-selected=true]")?.scrollIntoView({ block: "nearest" });
  }, [chosen, query]);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setAt((chosen + (e.key === "ArrowDown" ? 1 : found.length - 1)) % Math.max(1, found.length));
    } else if (e.key === "Enter" && found[chosen]) {
      e.preventDefault();
      onPick(found[chosen]!);
    }
  };
  return (
    <Dialog title="Go to pane" onClose={onClose}>
      <input class="switcher-input" type="search" placeholder="Pane, workspace, machine or agent" aria-label="Find a pane"
             value={query} onInput={(e) => { setQuery((e.currentTarget as HTMLInputElement).value); setAt(0); }}
             onKeyDown={onKeyDown} data-autofocus />
      <ul class="switcher-list" ref={list} role="listbox" aria-label="Panes">
        {found.map((e, i) => (
          <li key={e.machineId + "/" + e.pane.paneId} role="option" aria-selected={i === chosen ? "true" : "false"}
              class={i === chosen ? "selected" : undefined} onClick={() => onPick(e)}>
            <span class="ws-pane-name">{e.pane.name}</span>
            <span class="row-sub">{[e.workspace, e.machineLabel, e.pane.agent ? agentName(e.pane.agent) : ""].filter(Boolean).join(" · ")}</span>
          </li>
        ))}
        {found.length === 0 ? <li class="row-sub">No pane matches.</li> : null}
      </ul>
    </Dialog>
  );
}
