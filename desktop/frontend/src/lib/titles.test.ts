import assert from "node:assert/strict";
import { test } from "node:test";
import { BATCH, TitleCache, sentForm } from "./titles";

test("each title is asked for once, in batches of at most one call's worth", () => {
  const cache = new TitleCache();
  const titles = Array.from({ length: 600 }, (_, i) => `title ${i}`);
  assert.ok(titles.every((t) => cache.want(t)));
  assert.equal(cache.want("title 0"), false);
  const first = cache.nextBatch();
  assert.equal(first.length, BATCH);
  assert.deepEqual(first.slice(0, 2), ["title 0", "title 1"]);
  // On its way: not queued again, and not known yet.
  assert.equal(cache.want("title 0"), false);
  assert.equal(cache.lookup("title 0"), undefined);
  assert.deepEqual(cache.nextBatch(), titles.slice(BATCH));
  assert.deepEqual(cache.nextBatch(), []);
  cache.answer(first, {});
  // Answered without a short form: known as none, never asked again.
  assert.equal(cache.lookup("title 0"), null);
  assert.equal(cache.want("title 0"), false);
});

test("short forms are taken under the title or the cut form the back end passed on, and bad ones count as none", () => {
  const long = "a".repeat(70) + "ü".repeat(30);
  assert.equal([...sentForm(long)].length, 80);
  assert.equal(sentForm("short"), "short");
  const cache = new TitleCache();
  const batch = ["~/src/quillmore — vim main.cpp", long, "empty answer", "not text", "longer answer", "constructor", "missing"];
  for (const t of batch) cache.want(t);
  cache.answer(cache.nextBatch(), {
    "~/src/quillmore — vim main.cpp": "vim main.cpp",
    [sentForm(long)]: "aaa…",
    "empty answer": "",
    "not text": 7,
    "longer answer": "a much longer answer than the title",
  });
  const cases: [string, string | null][] = [
    ["~/src/quillmore — vim main.cpp", "vim main.cpp"],
    [long, "aaa…"],
    ["empty answer", null],
    ["not text", null],
    ["longer answer", null],
    ["constructor", null],
    ["missing", null],
  ];
  for (const [title, want] of cases) assert.equal(cache.lookup(title), want, title);
});

test("the oldest answers make way once the cache is full", () => {
  const cache = new TitleCache(2);
  for (const t of ["one", "two", "three"]) {
    cache.want(t);
    cache.answer(cache.nextBatch(), {});
  }
  assert.equal(cache.lookup("one"), undefined);
  assert.equal(cache.lookup("three"), null);
  assert.equal(cache.want("one"), true);
});
