import assert from "node:assert/strict";
import { test } from "node:test";
import { machineFailure } from "./model";

test("a failed machine change says what failed, on which machine, why and what to do", () => {
  const label = "label must be 1-64 printable characters, not starting with '-'";
  const cases: [Parameters<typeof machineFailure>, string | RegExp][] = [
    // The rule shared with the command line gives way to the dialog's own words.
    [
      ["rename", "invalid_input", label, "Build box"],
      "Build box could not be renamed: a name has 1 to 64 printable characters and does not start with “-”. Change it and try again.",
    ],
    [
      ["add", "invalid_input", 'invalid ssh target "-oProxy"', "Second"],
      /^Second could not be added: Quillmore cannot use this name, SSH target or session: .*user@host.*Change it and try again\.$/,
    ],
    [
      ["remove", "invalid_input", 'invalid machine id "-x"', "Lab"],
      /^Lab could not be removed: Quillmore no longer knows this machine\. Choose Check again/,
    ],
    [
      ["forget", "not_found", "unknown machine m9", "Lab"],
      /^The connection to Lab could not be forgotten: it is no longer in the list\./,
    ],
    [
      ["list", "not_installed", "mulvo: No such file or directory", ""],
      "The machines could not be read: the multiplexer cannot be started on this computer. Install it, then try again.",
    ],
    // What the multiplexer answered stays, with the step after it.
    [
      ["rename", "tool_failed", "mulvo machine rename failed: catalogue locked", "Lab"],
      "Lab could not be renamed: mulvo machine rename failed: catalogue locked. Choose Check again, then try again.",
    ],
    [
      ["add", "unreachable", "127.0.0.1 port 19: no connection", "Second"],
      "Second could not be added: 127.0.0.1 port 19: no connection. Check that the machine is on and reachable over SSH, then try again.",
    ],
    // A code without words keeps the command's text; the text alone decides nothing.
    [["remove", "error", "something else", "Lab"], "Lab could not be removed: something else"],
    [["rename", "error", "invalid_input", "Lab"], "Lab could not be renamed: invalid_input"],
  ];
  for (const [args, want] of cases) {
    const got = machineFailure(...args);
    if (typeof want === "string") assert.equal(got, want, args.join(" "));
    else assert.match(got, want, args.join(" "));
  }
});
