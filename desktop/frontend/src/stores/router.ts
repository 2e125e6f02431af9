// Which screen the main window shows. Screens register in app/screens.ts; a route may carry
// parameters (the workspace screen receives the pane a notice points to).
import { signal } from "@preact/signals";

import type { ScreenId } from "../app/screens";

export type { ScreenId };

export interface Route {
  screen: ScreenId;
  params?: Record<string, string>;
}

export const route = signal<Route>({ screen: "overview" });

export function navigate(screen: ScreenId, params?: Record<string, string>): void {
  route.value = params ? { screen, params } : { screen };
}
