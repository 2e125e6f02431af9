// What the main window does beyond its screens: the menu bar's items and shortcuts, the
// menu-bar icon's face, desktop notices for agents that need the user, and the answers to
// them. Runs once, in the main window only.
import { effect, signal } from "@preact/signals";
import { call, errorText, on, windows } from "../api/client";
import type { MenuGroup } from "../api/records";
import { agentName, type AgentPane } from "../lib/agents";
import { summary } from "../stores/agents";
import { prefs } from "../stores/prefs";
import { refreshTick } from "../stores/refresh";
import { navigate, type ScreenId } from "../stores/router";
import { toast } from "../stores/toasts";
import { SCREENS } from "./screens";

export const aboutOpen = signal(false);
// The number of open terminals while a quit waits for the user's answer.
export const quitAsked = signal<number | null>(null);
export const findOpen = signal(false);

export function menuGroups(): MenuGroup[] {
  return [
    {
      title: "Go",
      items: [
        ...SCREENS.filter((s) => s.key).map((s) => ({
          id: "cmd:" + s.id, label: s.title, accel: "CmdOrCtrl+" + s.key, enabled: true,
        })),
        { id: "-", label: "", accel: null, enabled: true },
        { id: "cmd:refresh", label: "Refresh", accel: "CmdOrCtrl+R", enabled: true },
      ],
    },
  ];
}

// A menu item chosen, by id: the built-in items and the "cmd:" items of `menuGroups`. While a
// dialog is open the screen stays: going to another one would close the dialog with what was
// typed in it.
export function onMenuAction(id: string): void {
  const go = (to: ScreenId) => {
    if (!document.querySelector("[role=dialog]")) navigate(to);
  };
  if (id === "about") aboutOpen.value = true;
  else if (id === "settings") go("settings");
  else if (id === "insights") go("insights");
  else if (id === "toggle-sidebar") prefs.sidebarHidden.value = !prefs.sidebarHidden.value;
  else if (id === "cmd:refresh") refreshTick.value++;
  else if (id.startsWith("cmd:") && SCREENS.some((s) => s.id === id.slice(4))) go(id.slice(4) as ScreenId);
}

function faceTooltip(needs: number, working: number): string {
  if (needs) return needs === 1 ? "Quillmore: an agent needs you" : `Quillmore: ${needs} agents need you`;
  if (working) return working === 1 ? "Quillmore: an agent is working" : `Quillmore: ${working} agents are working`;
  return "Quillmore";
}

// Keeps the menu-bar icon's face on the agents' state; resolves once the first face is set.
function followFace(): Promise<void> {
  let last = "";
  let first: Promise<void> | null = null;
  effect(() => {
    const s = summary.value;
    const look = { face: s.face, title: s.needs.length ? String(s.needs.length) : "", tooltip: faceTooltip(s.needs.length, s.working.length) };
    const key = JSON.stringify(look);
    if (key === last) return;
    last = key;
    const set = call("tray_set", look).then(() => undefined, (e: unknown) => {
      toast("The menu-bar icon could not be updated: " + errorText(e), "error");
      throw e;
    });
    first ??= set;
  });
  return first ?? Promise.resolve();
}

// Posts a notice when an agent starts waiting for the user while the window is not in front, and
// withdraws it once the agent goes on.
function followNeeds(): void {
  const posted = new Map<string, string>();
  let seq = 0;
  effect(() => {
    const needs = summary.value.needs;
    const waiting = new Set(needs.map((a) => `${a.machineId}/${a.paneId}`));
    for (const [key, id] of [...posted]) {
      if (!waiting.has(key)) {
        posted.delete(key);
        void call("notice_remove", { ids: [id] }).catch(() => null);
      }
    }
    for (const a of needs) {
      const key = `${a.machineId}/${a.paneId}`;
      if (posted.has(key)) continue;
      const id = `needs-${Date.now()}-${++seq}`;
      posted.set(key, id);
      if (!prefs.notifyNeeds.peek() || document.hasFocus()) continue;
      const n = needsNotice(id, a);
      void call("notice_post", { n }).catch((e) => {
        // Without the notice the chosen sound still calls the user.
        if (n.sound) void call("play_sound", { name: n.sound }).catch(() => null);
        toast("The notice could not be shown: " + errorText(e), "error");
      });
    }
  });
}

export function needsNotice(id: string, a: AgentPane) {
  const where = [a.workspace, a.title].filter(Boolean).join(" · ");
  return {
    id,
    kind: "answer" as const,
    title: `${agentName(a.agent)} needs you`,
    subtitle: where || null,
    body: "The agent is waiting for your answer.",
    sound: prefs.noticeSound.peek() || null,
    thread: "agents",
    machineId: a.machineId,
    workspaceId: a.workspaceId,
    paneId: a.paneId,
  };
}

// The shortcuts of the page itself (the menu bar's are the shell's): Ctrl+F finds, F5 refreshes.
// Keys typed in a terminal are the terminal's.
function followKeys(): void {
  window.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || (e.target instanceof Element && e.target.closest(".terminal-host"))) return;
    const mods = (e.ctrlKey ? 1 : 0) | (e.shiftKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
    if (mods === 1 && e.code === "KeyF") {
      e.preventDefault();
      findOpen.value = true;
      // Already open: the field takes the focus again.
      document.querySelector<HTMLInputElement>(".find-bar input")?.focus();
    } else if (mods === 0 && e.key === "F5") {
      e.preventDefault();
      refreshTick.value++;
    }
  });
}

// Sets up the menu, the icon face and the notices; resolves when the menu and the first face are
// in place, rejecting with the first failure's text.
export async function startChrome(): Promise<void> {
  on("tray-action", (a) => onMenuAction(a.id));
  on("quit-asked", (a) => (quitAsked.value = a.terminals));
  followKeys();
  // How many refreshes were asked for, on the page for whoever looks (the page tests).
  effect(() => void (document.body.dataset.refresh = String(refreshTick.value)));
  on("notice-action", (a) => {
    void windows.showMain();
    navigate("workspaces", { machine: a.machineId, workspace: a.workspaceId, pane: a.paneId, action: a.action });
  });
  followNeeds();
  const results = await Promise.allSettled([call("menu_set", { groups: menuGroups() }), followFace()]);
  const failed = results.find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
  if (failed) throw failed.reason;
}
