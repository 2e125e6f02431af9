// The list of screens at the window's left. Arrow keys move between entries.
import { route, navigate } from "../stores/router";
import { summary } from "../stores/agents";
import { Icon } from "../components/Icon";
import { SCREENS } from "./screens";

export function Sidebar() {
  const current = route.value.screen;
  const needs = summary.value.needs.length;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const links = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("button")];
    const at = links.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    e.preventDefault();
    links[(at + (e.key === "ArrowDown" ? 1 : links.length - 1)) % links.length]!.focus();
  };
  return (
    <nav class="sidebar" aria-label="Screens" onKeyDown={onKeyDown}>
      <div class="sidebar-brand">
        <img src="/brand/mascot.svg" alt="" width="28" height="28" />
        <span>Quillmore</span>
      </div>
      <ul>
        {SCREENS.filter((s) => !s.hidden).map((s) => (
          <li key={s.id}>
            <button type="button" class="nav-item" aria-current={current === s.id ? "page" : undefined}
                    data-screen={s.id} onClick={() => navigate(s.id)}
                    title={s.key ? `${s.title} (Ctrl+${s.key})` : s.title}>
              <Icon name={s.icon} />
              <span>{s.title}</span>
              {s.id === "workspaces" && needs > 0 ? <span class="badge" aria-label={`${needs} need you`}>{needs}</span> : null}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
