// The main window's screens, in sidebar order. Each screen is its own module, loaded when first
// shown; a screen that later work fills in only changes its entry here. `key` is the shortcut
// digit of its menu item (Ctrl+digit).
import type { ComponentType } from "preact";
import { monoFaces } from "./fonts";

export type ScreenView = ComponentType<{ params?: Record<string, string> }>;

interface ScreenSpec {
  id: string;
  title: string;
  icon: string;
  key?: string;
  load: () => Promise<ScreenView>;
  // Not listed in the sidebar (reached another way).
  hidden?: boolean;
}

const ENTRIES = [
  { id: "welcome", title: "Welcome", icon: "overview", hidden: true,
    load: () => import("../screens/welcome/Welcome").then((m) => m.Welcome) },
  { id: "overview", title: "Overview", icon: "overview", key: "1",
    load: () => import("../screens/overview/Overview").then((m) => m.Overview) },
  { id: "accounts", title: "Accounts", icon: "accounts", key: "2",
    load: () => import("../screens/accounts/Accounts").then((m) => m.Accounts) },
  { id: "usage", title: "Usage", icon: "usage", key: "3",
    load: () => import("../screens/usage/Usage").then((m) => m.Usage) },
  { id: "insights", title: "Insights", icon: "insights", key: "4",
    load: () => import("../screens/insights/Insights").then((m) => m.Insights) },
  { id: "workspaces", title: "Workspaces", icon: "workspaces", key: "5",
    load: () => import("../screens/workspaces/Workspaces").then((m) => m.Workspaces) },
  { id: "devices", title: "Devices", icon: "devices", key: "6",
    load: () => import("../screens/devices/Devices").then((m) => m.Devices) },
  { id: "secrets", title: "Secrets", icon: "secrets", key: "7",
    load: () => import("../screens/secrets/Secrets").then((m) => m.Secrets) },
  { id: "changes", title: "Changes", icon: "changes", key: "8",
    load: () => import("../screens/changes/Changes").then((m) => m.Changes) },
  { id: "assistant", title: "Assistant", icon: "assistant", key: "9",
    load: () => import("../screens/assistant/Assistant").then((m) => m.Assistant) },
  { id: "settings", title: "Settings", icon: "settings",
    load: () => import("../screens/settings/Settings").then((m) => m.Settings) },
] as const satisfies readonly ScreenSpec[];

export type ScreenId = (typeof ENTRIES)[number]["id"];
export type ScreenEntry = ScreenSpec & { id: ScreenId };
export const SCREENS: readonly ScreenEntry[] = ENTRIES;

// Screens that show no monospace text; every other one is ready once the monospace faces have
// loaded as well (app/fonts.ts).
const NO_MONOSPACE = new Set<ScreenId>(["welcome", "overview"]);

// Each screen's component once its module (and the faces it needs) have loaded, whoever asked for
// it first: a screen fetched before the view is drawn (the first one, at start) is drawn in the
// view's first frame.
const ready = new Map<ScreenId, ScreenView>();
for (const entry of SCREENS) {
  const load = entry.load;
  entry.load = () => Promise.all([load(), NO_MONOSPACE.has(entry.id) ? undefined : monoFaces()]).then(([view]) => {
    ready.set(entry.id, view);
    return view;
  });
}

export function loadedScreen(id: ScreenId): ScreenView | undefined {
  return ready.get(id);
}

export function screen(id: ScreenId): ScreenEntry {
  return SCREENS.find((s) => s.id === id) ?? SCREENS[1]!;
}
