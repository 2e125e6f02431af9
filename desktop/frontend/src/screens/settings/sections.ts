// The settings screen's sections, in order. Other screens add theirs here (a title and a
// component), so that all settings stay on one screen.
import type { ComponentType } from "preact";

export interface SettingsSection {
  id: string;
  title: string;
  view: ComponentType;
}

export const settingsSections: SettingsSection[] = [];
