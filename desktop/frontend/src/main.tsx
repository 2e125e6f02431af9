// The entry module of every window: the tray view for "?tray", the island for "?island" (both
// only inside the shell), the main view otherwise. The main view asks for its first screen's data
// and fetches that screen's module before its own has loaded, and is drawn without waiting for the
// monospace faces, which it fetches once its first screen has been drawn (app/main.tsx). The
// drawn view's name lands on <body data-view>.
import "./styles/index.css";

import { inShell } from "./api/bridge";
import { screen } from "./app/screens";
import { askAtStart } from "./screens/overview/data";
import { route } from "./stores/router";

const query = new URLSearchParams(location.search);
const root = document.getElementById("app")!;

function fail(e: unknown): void {
  root.textContent = "Quillmore could not start: " + String(e);
}

async function start(): Promise<void> {
  if (inShell() && query.has("tray")) {
    const { mountTray } = await import("./tray/TrayView");
    mountTray(root);
    document.body.dataset.view = "tray";
  } else if (inShell() && query.has("island")) {
    const { mountIsland } = await import("./island/IslandView");
    mountIsland(root);
    document.body.dataset.view = "island";
  } else {
    // The first screen's data and module are asked for beside the view's own module, not after
    // the view has drawn.
    const first = route.peek().screen;
    if (first === "overview") askAtStart();
    void screen(first).load().catch(() => {});
    const { mountMain } = await import("./app/main");
    await mountMain(root);
    document.body.dataset.view = "main";
  }
}

start().catch(fail);
