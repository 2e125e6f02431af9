// The user's choices that live in the page: kept in the page's local storage, which every
// window of the application shares.
import { effect, signal, type Signal } from "@preact/signals";

function stored<T>(key: string, fallback: T): Signal<T> {
  let initial = fallback;
  try {
    const text = globalThis.localStorage?.getItem("quillmore." + key);
    if (text !== null && text !== undefined) initial = JSON.parse(text) as T;
  } catch {
    // unreadable: the default stands
  }
  const s = signal<T>(initial);
  effect(() => {
    try {
      globalThis.localStorage?.setItem("quillmore." + key, JSON.stringify(s.value));
    } catch {
      // storage unavailable: the choice lasts for this page
    }
  });
  return s;
}

export const prefs = {
  // The sound a notice plays; "" for silent.
  noticeSound: stored("noticeSound", "Glass"),
  // Post a desktop notice when an agent needs the user and the window is not in front.
  notifyNeeds: stored("notifyNeeds", true),
  // Record active minutes and clicks per hour for the insights.
  recordActivity: stored("recordActivity", true),
  welcomeDone: stored("welcomeDone", false),
  sidebarHidden: stored("sidebarHidden", false),
  // The changes screen's last project: its folder and machine id ("" for this computer).
  changesFolder: stored("changesFolder", ""),
  changesMachine: stored("changesMachine", ""),
};
