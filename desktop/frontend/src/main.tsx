// The entry module of every window: the tray view for "?tray", the island for "?island" (both
// only inside the shell), the main view otherwise, once the monospace faces have loaded (a face
// that fails does not hold it back). The drawn view's name lands on <body data-view>.
import "./styles/index.css";

import { inShell } from "./api/bridge";
import { screen } from "./app/screens";
import { route } from "./stores/router";

const query = new URLSearchParams(location.search);
const root = document.getElementById("app")!;

function fail(e: unknown): void {
  root.textContent = "Quillmore could not start: " + String(e);
}

async function fonts(): Promise<void> {
  if (!document.fonts) return;
  await Promise.allSettled(["400 1em", "700 1em", "italic 400 1em", "italic 700 1em"].map(
    (f) => document.fonts.load(`${f} "JetBrains Mono"`)));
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
    // The first screen's module is fetched beside the view's own, not after the view has drawn.
    void screen(route.peek().screen).load().catch(() => {});
    const [{ mountMain }] = await Promise.all([import("./app/main"), fonts()]);
    await mountMain(root);
    document.body.dataset.view = "main";
  }
}

start().catch(fail);
