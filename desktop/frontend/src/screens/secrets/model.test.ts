import assert from "node:assert/strict";
import { test } from "node:test";
import type { PendingSecret } from "../../api/records";
import { arrived, backendProblem, leftText, operationsFor, secondsLeft, secretFailure, staleAfter } from "./model";

test("each provider offers only its own operations", () => {
  assert.deepEqual(operationsFor("github").map((o) => o.value), ["github_user"]);
  assert.deepEqual(operationsFor("stripe").map((o) => o.value), ["stripe_balance"]);
  for (const p of ["generic", "claude", "codex", "cursor"] as const) assert.deepEqual(operationsFor(p), [], p);
});

test("the keyring's state is explained by its code, an unknown one shown in the broker's text", () => {
  assert.equal(backendProblem(null), null);
  assert.equal(backendProblem({ code: "ready", text: "ready" }), null);
  assert.match(backendProblem({ code: "storage_unavailable", text: "storage_unavailable" })!, /locked, missing/);
  assert.equal(backendProblem({ code: "some_new_word", text: "some_new_word" }), "some_new_word");
  // The text decides nothing: a failure without a code is shown as it came.
  assert.equal(backendProblem({ code: "error", text: "storage_unavailable" }), "storage_unavailable");
});

test("a failed secrets command says what failed, on which secret, and what to do", () => {
  const cases: [Parameters<typeof secretFailure>, string | RegExp][] = [
    [["save", "storage_unavailable", "storage_unavailable", "GH_TOKEN"],
      "GH_TOKEN could not be saved: the keyring cannot be used. Unlock it or start a keyring service, then try again."],
    [["deny", "not_found", "not_found", "GH_TOKEN"], /^The request for GH_TOKEN could not be denied: it is no longer there/],
    [["delete", "storage_mismatch", "storage_mismatch", "STRIPE"], /^STRIPE could not be deleted: .*Delete it and add it again\.$/],
    [["add", "busy", "busy", "A"], /^A could not be added: too many requests are waiting/],
    [["list", "forbidden", "forbidden", ""], "The secrets could not be read: secrets can only be managed from the main window."],
    // A code without words of its own keeps the command's text; the text alone decides nothing.
    [["permissions", "error", "failed to spawn thread", "K"], "What K may be used for could not be changed: failed to spawn thread"],
    [["save", "error", "not_found", "K"], "K could not be saved: not_found"],
  ];
  for (const [args, want] of cases) {
    const got = secretFailure(...args);
    if (typeof want === "string") assert.equal(got, want, args.join(" "));
    else assert.match(got, want, args.join(" "));
  }
  assert.deepEqual(["not_found", "conflict", "busy", "error"].map(staleAfter), [true, true, false, false]);
});

test("a request's time left counts down from when its list arrived and stops at zero", () => {
  const cases: [number, number, number, string][] = [
    // expires_in, ms since the list arrived, seconds left, text
    [300, 0, 300, "5 min 00 s left"],
    [300, 61_500, 239, "3 min 59 s left"],
    [30, 25_000, 5, "5 s left"],
    [30, 31_000, 0, "Expired"],
  ];
  for (const [expires, elapsed, want, text] of cases) {
    const left = secondsLeft({ expires_in: expires }, 1_000_000, 1_000_000 + elapsed);
    assert.equal(left, want);
    assert.equal(leftText(left), text);
  }
});

test("only requests not seen before count as arrived", () => {
  const req = (id: string) => ({ id }) as PendingSecret;
  assert.deepEqual(arrived(new Set(["a"]), [req("a"), req("b"), req("c")]), ["b", "c"]);
  assert.deepEqual(arrived(new Set(["a", "b"]), [req("b")]), []);
});
