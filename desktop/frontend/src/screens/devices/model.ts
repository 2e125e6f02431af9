// What the devices grid shows in a cell and offers there, and how a fingerprint is shortened.
import type { DeviceChip, DevicesView, Phone } from "../../api/records";

type Row = DevicesView["devices"][number];

const CHIPS: Record<DeviceChip, string> = {
  authorized: "Authorized", pending: "Waiting", failed: "Failed", none: "—", self: "This computer",
};
export function chipLabel(chip: DeviceChip | undefined): string {
  return chip ? CHIPS[chip] : "—";
}

export type CellAction = "authorize" | "defer";
// The actions of one cell: none on this computer's own row or on a device being removed; a device
// not yet on a machine can be authorized now or put on the waiting list; a waiting or failed one
// can be authorized.
export function cellActions(row: Row, machine: string): CellAction[] {
  if (row.this || row.revoking) return [];
  const chip = row.chips[machine] ?? "none";
  if (chip === "none") return ["authorize", "defer"];
  if (chip === "pending" || chip === "failed") return ["authorize"];
  return [];
}

// What the user asked for when a device command failed: the device's access to one machine
// given now or put on the waiting list, or the device removed.
export type DeviceAction = CellAction | "remove";
const DOING: Record<DeviceAction, (device: string, machine: string) => string> = {
  authorize: (d, m) => `${d} could not be authorized on ${m}`,
  defer: (d, m) => `${d} could not be put on the waiting list of ${m}`,
  remove: (d) => `${d} could not be removed`,
};
// The next step for a failure, by its code.
const NEXT: Record<string, string> = {
  not_found: "It is no longer listed; the grid is read again.",
  busy: "Another change of the devices is still running. Wait for it to finish, then try again.",
  conflict: "The machine changed since it was approved. Authorize it again.",
  timeout: "No answer came in time. Try again.",
  unreachable: "Check that the machine is on and reachable, then try again.",
  storage_failed: "Check that Quillmore's data folder can be written, then try again.",
};
// The sentence for a failed device command: what failed, on which device and machine, the
// command's own text and the next step its code suggests. Decided by the code only.
export function deviceFailure(action: DeviceAction, code: string, text: string, device: string, machine = ""): string {
  const next = NEXT[code];
  return `${DOING[action](device, machine)}: ${text}${next ? `. ${next}` : ""}`;
}

// What the user asked for when a pairing command failed: a new code, the waiting device let in or
// turned away, the pairing cancelled, or the network settings opened.
export type PairAction = "start" | "accept" | "refuse" | "cancel" | "network";
const PAIR_DOING: Record<PairAction, (device: string) => string> = {
  start: () => "No device can be paired",
  accept: (d) => `${d} could not be let in`,
  refuse: (d) => `${d} could not be turned away`,
  cancel: () => "The pairing could not be cancelled",
  network: () => "The network settings could not be opened",
};
// Why, and the next step, by the command's code; an action's own words come before the code's.
const PAIR_WHY: Record<string, string> = {
  "start:not_installed":
    "this build of Quillmore has no quillmore program beside it. Install Quillmore from its package, then try again.",
  "start:not_found":
    "the account a device signs in to is unknown (USER is not set and this user has no entry in the user database). Set USER, then start Quillmore again.",
  "start:invalid_input":
    "the pairing details are too long for a code. Leave some of the networks this computer is on, then try again.",
  "start:tool_failed": "ssh-keygen could not make the one-time key. Check that OpenSSH is installed, then try again.",
  "start:busy": "this computer has no memory or threads to spare just now. Close some programs, then try again.",
  "network:not_installed":
    "no network settings program could be started. Open the network settings from the desktop's own menu.",
  not_found:
    "the device's request is no longer there (it expired or the pairing was cancelled). Make a new code and pair it again.",
  timeout: "no answer came in time. Make a new code and pair it again.",
  storage_failed: "Quillmore's data folder cannot be written. Check that it can be, then try again.",
};
// The sentence for a failed pairing command: what failed, on which device where there is one,
// why and what to do; the command's own text where its code has no words here. Decided by the
// code only.
export function pairFailure(action: PairAction, code: string, text: string, device = ""): string {
  return `${PAIR_DOING[action](device)}: ${PAIR_WHY[`${action}:${code}`] ?? PAIR_WHY[code] ?? text}`;
}

// "SHA256:abcdef…" shortened to its first characters after the prefix, for a grid cell; the
// whole text stays in the title.
export function shortFp(fp: string): string {
  const body = fp.startsWith("SHA256:") ? fp.slice(7) : fp;
  return body.length > 12 ? body.slice(0, 12) + "…" : body;
}

// Seconds an offer of `ttl` seconds has left, `elapsedMs` after it was made.
export function offerLeft(ttl: number, elapsedMs: number): number {
  return Math.max(0, ttl - Math.floor(elapsedMs / 1000));
}

// A minute of the day as "HH:MM".
export function clock(minute: number): string {
  const m = ((Math.floor(minute) % 1440) + 1440) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
}

// A phone's alert settings as the phone chose them, in words.
export function alertSummary(p: Phone): { kinds: string; quiet: string; when: string } {
  if (!p.alerts) return { kinds: "Alerts off", quiet: "", when: "" };
  const kinds = ([["needsYou", "Needs you"], ["done", "Done"], ["errors", "Errors"], ["quota", "Quota"], ["liveActivities", "Live activities"]] as const)
    .filter(([k]) => p[k]).map(([, label]) => label);
  return {
    kinds: kinds.length ? kinds.join(", ") : "No kinds chosen",
    quiet: p.quietHours ? `Quiet ${clock(p.quietStartMinute)}–${clock(p.quietEndMinute)} (${p.timeZone})` : "",
    when: p.activeOnly ? "Only while away from this computer" : "Always",
  };
}
