// What the devices grid shows in a cell and offers there, and how a fingerprint is shortened.
import type { DeviceChip, DevicesView } from "../../api/records";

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
