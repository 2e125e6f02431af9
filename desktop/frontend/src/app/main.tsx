// Starts the main window: the view, the menu and icon, the live agents, the activity record, the
// secrets broker's readiness, and the first screen (welcome on a fresh home).
import { effect } from "@preact/signals";
import { render } from "preact";
import { call, errorText, shell } from "../api/client";
import { keepFocus } from "../components/keepFocus";
import { followAll } from "../stores/agents";
import { startRecording } from "../stores/activity";
import { LAST_WEEK, listenProgress, reportAnswer } from "../stores/insights";
import { prefs } from "../stores/prefs";
import { startSecrets } from "../stores/secrets";
import { navigate, route } from "../stores/router";
import { toast } from "../stores/toasts";
import { App } from "./App";
import { startChrome } from "./chrome";
import { screen, SCREENS } from "./screens";
import { receiveInMain } from "./handoff";

// True when nothing here suggests the application was used: no account, no machine, no agent
// session in the last 30 days. Accounts or logs that cannot be read count as "something is
// there"; a machine list that cannot be read (no multiplexer yet) counts as no machines.
export async function freshHome(): Promise<boolean> {
  const [accounts, machines] = await Promise.allSettled([call("accounts_list"), call("machines_list")]);
  if (accounts.status !== "fulfilled") return false;
  if (accounts.value.some((a) => a.switchable || a.alias !== "Signed out")) return false;
  if (machines.status === "fulfilled" && machines.value.length) return false;
  // The overview asks for the last week at the same time: a week with sessions answers without
  // building a second report.
  const week = await reportAnswer(LAST_WEEK);
  if (week && (week.totals.sessions > 0 || week.patterns.sessions > 0)) return false;
  try {
    const report = await call("insights_report", { range: { kind: "days", days: 30 }, fleet: "off", cursor: false });
    return report.totals.sessions === 0 && report.patterns.sessions === 0;
  } catch {
    return false;
  }
}

// Runs `fn` once the next frame has been drawn: a task queued from an animation frame callback
// runs after that frame's rendering. A hidden window draws no frames (a page loaded again while
// the main window is closed), so `fn` runs after 100 ms at the latest.
function afterNextFrame(fn: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 100);
}

export async function mountMain(root: HTMLElement): Promise<void> {
  document.body.classList.add("main-view");
  keepFocus();
  listenProgress();
  // The screen the user left comes back (not the welcome, nor a pane a notice pointed to), and
  // every later move is kept for the next start.
  const last = SCREENS.find((s) => s.id === prefs.screen.peek() && !s.hidden);
  if (last && route.peek().screen === "overview" && !route.peek().params) navigate(last.id);
  effect(() => {
    const id = route.value.screen;
    if (!SCREENS.find((s) => s.id === id)?.hidden) prefs.screen.value = id;
  });
  // The overview is drawn at once; its data was asked for before this module loaded.
  render(<App />, root);
  receiveInMain();
  // Everything else waits until the first screen has been drawn: the tray and the island load,
  // and the secrets screen's module is fetched ahead (an agent's request turns to that screen,
  // and is then drawn the moment it arrives), with the monospace faces that every screen but the
  // first waits for. Parsing those pages, decoding the faces and compiling the module beside the
  // first screen would hold its frame back, and so would the answers of the calls below, which
  // the page runs as they arrive. Then the home is looked at (a fresh one moves to the welcome
  // screen unless the user went somewhere already), the agents are followed, and the activity
  // record, the secrets broker's readiness and the menu and icon start.
  await new Promise<void>((resolve) => afterNextFrame(resolve));
  void shell.firstScreenDrawn().catch(() => null);
  void screen("secrets").load().catch(() => {});
  if (!prefs.welcomeDone.value) {
    void freshHome().then((fresh) => {
      if (fresh && route.peek().screen === "overview" && !route.peek().params) navigate("welcome");
    });
  }
  void followAll();
  startRecording();
  startSecrets();
  try {
    await startChrome();
    document.body.dataset.chrome = "ready";
  } catch (e) {
    document.body.dataset.chrome = "error";
    toast("The menu could not be set up: " + errorText(e), "error");
  }
}
