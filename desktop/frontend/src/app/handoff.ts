// The tray and the island send the main window to a screen through the page storage they
// share with it: one window writes the route, the main window hears the change and goes there.
import { navigate, type ScreenId } from "../stores/router";

const KEY = "quillmore.route";

export function sendToMain(screen: ScreenId, params?: Record<string, string>): void {
  try {
    localStorage.setItem(KEY, JSON.stringify({ screen, params, at: Date.now() }));
  } catch {
    // no shared storage: the main window only comes forward
  }
}

export function receiveInMain(): void {
  addEventListener("storage", (e) => {
    if (e.key !== KEY || !e.newValue) return;
    try {
      const r = JSON.parse(e.newValue) as { screen: ScreenId; params?: Record<string, string> };
      navigate(r.screen, r.params);
    } catch {
      // a malformed route is ignored
    }
  });
}
