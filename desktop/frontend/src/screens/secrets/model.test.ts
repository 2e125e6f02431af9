import assert from "node:assert/strict";
import { test } from "node:test";
import type { PendingSecret } from "../../api/records";
import { arrived, backendProblem, leftText, operationsFor, secondsLeft } from "./model";

test("each provider offers only its own operations", () => {
  assert.deepEqual(operationsFor("github").map((o) => o.value), ["github_user"]);
  assert.deepEqual(operationsFor("stripe").map((o) => o.value), ["stripe_balance"]);
  for (const p of ["generic", "claude", "codex", "cursor"] as const) assert.deepEqual(operationsFor(p), [], p);
});

test("the keyring's state is explained, an unknown word shown as it came", () => {
  assert.equal(backendProblem(null), null);
  assert.equal(backendProblem("ready"), null);
  assert.match(backendProblem("storage_unavailable")!, /locked, missing/);
  assert.equal(backendProblem("some_new_word"), "some_new_word");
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
