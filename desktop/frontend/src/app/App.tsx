// The main window: the sidebar of screens, the current screen, the About panel, the find bar,
// the question before a quit that would end open terminals, and the toasts.
// On a home with no accounts, no agent logs and no machines it opens on the welcome screen.
import { useEffect, useState } from "preact/hooks";
import { call, errorText } from "../api/client";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { ErrorRow } from "../components/ErrorRow";
import { FindBar } from "../components/FindBar";
import { Loading } from "../components/Loading";
import { Toasts } from "../components/Toasts";
import { prefs } from "../stores/prefs";
import { route } from "../stores/router";
import { About } from "./About";
import { aboutOpen, findOpen, quitAsked } from "./chrome";
import { loadedScreen, screen, type ScreenView } from "./screens";
import { Sidebar } from "./Sidebar";

function Outlet() {
  const r = route.value;
  const entry = screen(r.screen);
  const [view, setView] = useState<ScreenView | undefined>(() => loadedScreen(entry.id));
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const known = loadedScreen(entry.id);
    if (known) {
      setView(() => known);
      return;
    }
    let live = true;
    setView(undefined);
    entry.load().then(
      (v) => {
        if (live) setView(() => v);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => { live = false; };
  }, [entry.id]);
  useEffect(() => {
    document.title = entry.id === "overview" ? "Quillmore" : `${entry.title} – Quillmore`;
    document.body.dataset.screen = entry.id;
  }, [entry.id]);
  if (error) return <ErrorRow error={error} />;
  if (!view) return <Loading />;
  const View = view;
  return <View params={r.params} />;
}

export function App() {
  return (
    <div class={`app${prefs.sidebarHidden.value ? " sidebar-hidden" : ""}`}>
      {prefs.sidebarHidden.value ? null : <Sidebar />}
      <main class="content" id="content" tabIndex={-1}>
        <Outlet />
      </main>
      {aboutOpen.value ? <About onClose={() => (aboutOpen.value = false)} /> : null}
      {findOpen.value ? <FindBar onClose={() => (findOpen.value = false)} /> : null}
      {quitAsked.value !== null ? (
        <ConfirmDialog title="Quit Quillmore?" confirmLabel="Quit" onClose={() => (quitAsked.value = null)}
                       onConfirm={async () => { await call("app_quit", {}); }}>
          {quitAsked.value === 1 ? "A terminal is open. It closes here; what runs in it keeps running in the multiplexer."
            : `${quitAsked.value} terminals are open. They close here; what runs in them keeps running in the multiplexer.`}
        </ConfirmDialog>
      ) : null}
      <Toasts />
    </div>
  );
}
