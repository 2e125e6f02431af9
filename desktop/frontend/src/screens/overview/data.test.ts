import assert from "node:assert/strict";
import { test } from "node:test";

// The shell's bridge as the page sees it: every call recorded, answered at once.
const calls: string[] = [];
const invoke = (name: string, args: unknown) => {
  calls.push(`${name} ${JSON.stringify(args)}`);
  return Promise.resolve(name === "quota_get" ? { accounts: [] } : { totals: {}, patterns: {} });
};
(globalThis as { window?: unknown }).window = {
  tamberly: { invoke, invokeCoded: invoke, listen: () => () => {} },
};
const { askAtStart, askOnVisit } = await import("./data");

const QUOTA = 'quota_get {"refresh":false}';
// The arguments the program prefetches the week's report with (desktop/host/prefetch.cpp).
const WEEK = 'insights_report {"range":{"kind":"days","days":7},"fleet":"off","cursor":false}';

test("the start asks what the program prefetched; the first visit does not ask again, later visits and a refresh do", () => {
  const steps: [string, () => void, string[]][] = [
    ["start", askAtStart, [QUOTA, WEEK]],
    ["first visit", () => askOnVisit(false), []],
    ["second visit", () => askOnVisit(false), [QUOTA]],
    ["refresh", () => askOnVisit(true), [QUOTA, WEEK]],
  ];
  for (const [what, step, want] of steps) {
    calls.length = 0;
    step();
    assert.deepEqual(calls, want, what);
  }
});
