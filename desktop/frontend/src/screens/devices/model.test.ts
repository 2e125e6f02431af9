import assert from "node:assert/strict";
import { test } from "node:test";
import type { DeviceChip, Phone } from "../../api/records";
import { alertSummary, cellActions, clock, deviceFailure, offerLeft, pairFailure, shortFp } from "./model";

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

test("a phone's alert settings read as the phone chose them", () => {
  const phone: Phone = {
    id: "p", name: "Pixel", lastSeen: 0, alerts: true, activeOnly: true, needsYou: true, done: false, errors: true,
    quota: false, liveActivities: false, quietHours: true, quietStartMinute: 22 * 60, quietEndMinute: 7 * 60 + 30, timeZone: "Europe/Paris",
  };
  assert.deepEqual(alertSummary(phone), { kinds: "Needs you, Errors", quiet: "Quiet 22:00–07:30 (Europe/Paris)", when: "Only while away from this computer" });
  assert.deepEqual(alertSummary({ ...phone, needsYou: false, errors: false, quietHours: false, activeOnly: false }),
    { kinds: "No kinds chosen", quiet: "", when: "Always" });
  assert.equal(alertSummary({ ...phone, alerts: false }).kinds, "Alerts off");
  assert.equal(clock(1440), "00:00");
});

test("a failed device command names the device and the machine, and its code the next step", () => {
  const cases: [Parameters<typeof deviceFailure>, string][] = [
    [["authorize", "busy", "device registry lock: lock acquisition failed because the operation would block", "Phone", "Mini"],
      "Phone could not be authorized on Mini: device registry lock: lock acquisition failed because the operation would block. " +
      "Another change of the devices is still running. Wait for it to finish, then try again."],
    [["defer", "not_found", "no device SHA256:a", "Phone", "Mini"],
      "Phone could not be put on the waiting list of Mini: no device SHA256:a. It is no longer listed; the grid is read again."],
    [["remove", "error", "still pending: mini", "Tablet"], "Tablet could not be removed: still pending: mini"],
    // The wording alone decides nothing.
    [["remove", "error", "busy", "Tablet"], "Tablet could not be removed: busy"],
  ];
  for (const [args, want] of cases) assert.equal(deviceFailure(...args), want, args.join(" "));
});

test("a failed pairing step is worded by its code, the step's own words first", () => {
  const cases: [Parameters<typeof pairFailure>, string | RegExp][] = [
    [
      [
        "start",
        "not_installed",
        "No device can be paired: this build of Quillmore has no quillmore program beside it.",
      ],
      "No device can be paired: this build of Quillmore has no quillmore program beside it. Install Quillmore from its package, then try again.",
    ],
    [
      ["start", "not_found", "No device can be paired: the account a device signs in to is unknown"],
      /^No device can be paired: the account .*Set USER, then start Quillmore again\.$/,
    ],
    [
      ["start", "tool_failed", "ssh-keygen failed"],
      /^No device can be paired: ssh-keygen could not make the one-time key\. Check that OpenSSH is installed/,
    ],
    [
      ["start", "invalid_input", "data too long for a QR code"],
      /^No device can be paired: the pairing details are too long for a code\./,
    ],
    [
      ["start", "busy", "QR encoding failed: Cannot allocate memory"],
      "No device can be paired: this computer has no memory or threads to spare just now. Close some programs, then try again.",
    ],
    // The same code says something else where the step differs.
    [
      ["network", "not_installed", "No such file or directory (os error 2)"],
      /^The network settings could not be opened: no network settings program could be started\./,
    ],
    [
      ["accept", "not_found", "no pairing in progress", "Pixel"],
      /^Pixel could not be let in: the device's request is no longer there .*Make a new code and pair it again\.$/,
    ],
    [
      ["refuse", "storage_failed", "pairing/decision.json: Permission denied", "Pixel"],
      "Pixel could not be turned away: Quillmore's data folder cannot be written. Check that it can be, then try again.",
    ],
    [
      ["cancel", "timeout", "timed out", ""],
      "The pairing could not be cancelled: no answer came in time. Make a new code and pair it again.",
    ],
    // A code without words keeps the command's text; the text alone decides nothing.
    [
      ["start", "error", "QR encoding failed: Cannot allocate memory"],
      "No device can be paired: QR encoding failed: Cannot allocate memory",
    ],
    [["cancel", "error", "not_found"], "The pairing could not be cancelled: not_found"],
  ];
  for (const [args, want] of cases) {
    const got = pairFailure(...args);
    if (typeof want === "string") assert.equal(got, want, args.join(" "));
    else assert.match(got, want, args.join(" "));
  }
});
