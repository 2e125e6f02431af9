import assert from "node:assert/strict";
import { test } from "node:test";
import type { DeviceChip } from "../../api/records";
import { cellActions, offerLeft, shortFp } from "./model";

const row = (chips: Record<string, DeviceChip>, extra: { this?: boolean; revoking?: boolean } = {}) =>
  ({ fp: "SHA256:x", name: "phone", this: false, revoking: false, chips, ...extra });

test("a cell offers what its state allows", () => {
  const r = row({ local: "authorized", a: "pending", b: "failed", c: "none" });
  const cases: [string, string[]][] = [["local", []], ["a", ["authorize"]], ["b", ["authorize"]], ["c", ["authorize", "defer"]], ["gone", ["authorize", "defer"]]];
  for (const [machine, want] of cases) assert.deepEqual(cellActions(r, machine), want, machine);
  assert.deepEqual(cellActions(row({ c: "none" }, { this: true }), "c"), []);
  assert.deepEqual(cellActions(row({ c: "failed" }, { revoking: true }), "c"), []);
});

test("fingerprints are shortened for the grid", () => {
  assert.equal(shortFp("SHA256:abcdefghijklmnopqrstuvwxyz"), "abcdefghijkl…");
  assert.equal(shortFp("SHA256:short"), "short");
  assert.equal(shortFp(""), "");
});

test("an offer counts down to zero", () => {
  assert.equal(offerLeft(120, 0), 120);
  assert.equal(offerLeft(120, 59_999), 61);
  assert.equal(offerLeft(120, 500_000), 0);
});
