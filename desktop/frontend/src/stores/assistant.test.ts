import assert from "node:assert/strict";
import { mock, test } from "node:test";

// The shell's bridge with a history file of the test's making: each read answers with `read()`,
// every saved document is kept in `saved`, and the streams' events are sent by the test.
let read: () => Promise<unknown> = () => Promise.resolve(null);
const saved: unknown[] = [];
const streams: string[] = [];
// The history file's writes as they reach the shell ("set" with the messages' texts, "clear");
// each is answered once `hold` has settled.
const writes: string[] = [];
let hold: Promise<void> = Promise.resolve();
const listeners = new Map<string, (e: { event: string; payload: unknown }) => void>();
const answer = (name: string, args: Record<string, unknown>): Promise<unknown> => {
  if (name === "assistant_history_get") return read();
  if (name === "assistant_history_set") {
    saved.push(args.json);
    writes.push("set " + (args.json as { messages: { text: string }[] }).messages.map((m) => m.text).join("|"));
    return hold.then(() => null);
  }
  if (name === "assistant_history_clear") {
    writes.push("clear");
    return hold.then(() => null);
  }
  if (name === "assistant_stream") streams.push(args.requestId as string);
  if (name === "assistant_keys") return Promise.resolve([]);
  return Promise.resolve(null);
};
(globalThis as { window?: unknown }).window = {
  tamberly: {
    invoke: answer,
    invokeCoded: answer,
    listen: (event: string, fn: (e: { event: string; payload: unknown }) => void) => {
      listeners.set(event, fn);
      return () => {};
    },
  },
};
(globalThis as { requestAnimationFrame?: unknown }).requestAnimationFrame = () => 0;
const store = await import("./assistant");

// Lets every pending reply and its continuation run.
const settle = () => new Promise((r) => setTimeout(r, 0));
const emit = (event: string, payload: unknown) => listeners.get(event)!({ event, payload });

// One exchange: the user's text sent, a reply of `reply` streamed back and the stream ended.
async function chat(text: string, reply: string): Promise<void> {
  await store.send(text, []);
  const id = streams[streams.length - 1];
  emit("assistant-chunk", {
    request_id: id,
    data: JSON.stringify({ type: "content_block_delta", delta: { type: "text_delta", text: reply } }),
  });
  emit("assistant-done", { request_id: id });
  await settle();
}

const texts = (doc: unknown) => (doc as { messages: { text: string }[] }).messages.map((m) => m.text);

test("a chat sent while the history is still being read is saved after the old conversation", async () => {
  let give: (doc: unknown) => void = () => {};
  read = () => new Promise((r) => (give = r));
  store.startAssistant();
  await settle();
  await chat("meanwhile", "an answer");
  assert.deepEqual(saved, [], "nothing is saved before the file was read");
  give({
    version: 1,
    provider: "openai",
    model: "m",
    messages: [
      { role: "user", text: "old" },
      { role: "assistant", text: "old answer" },
    ],
  });
  await settle();
  assert.deepEqual(
    store.messages.value.map((m) => m.text),
    ["old", "old answer", "meanwhile", "an answer"],
  );
  assert.deepEqual(saved.map(texts), [["old", "old answer", "meanwhile", "an answer"]]);
});

test("a history file that cannot be taken in is not saved over until the user clears it", async () => {
  const cases: [what: string, reading: () => Promise<unknown>, shown: string][] = [
    [
      "unreadable",
      () => Promise.reject({ error: "Assistant history is unreadable", code: "storage_failed" }),
      "Assistant history is unreadable",
    ],
    ["of another shape", () => Promise.resolve({ version: 2, chats: [{ title: "kept" }] }), "not saved"],
  ];
  for (const [what, reading, shown] of cases) {
    read = reading;
    await store.loadHistory();
    assert.ok(store.historyError.value?.includes(shown), `${what}: ${store.historyError.value}`);
    const before = saved.length;
    await chat("new", "reply");
    assert.equal(saved.length, before, `${what}: the file is left as it was`);
    assert.ok(store.historyError.value?.includes("not saved"), `${what}: ${store.historyError.value}`);
    assert.ok(store.historyBlocked.value, what);
  }
  await store.clearHistory();
  await chat("fresh", "start");
  assert.deepEqual(texts(saved[saved.length - 1]), ["fresh", "start"]);
  assert.equal(store.historyError.value, null);
});

test("history writes reach the shell one at a time, in the order they were made", async () => {
  // The shell may run two calls at once, and the write that ends last stays on disk.
  await store.clearHistory();
  writes.length = 0;
  let release: () => void = () => {};
  hold = new Promise((r) => (release = r));
  await chat("one", "1");
  await chat("two", "2");
  const cleared = store.clearHistory();
  await settle();
  // Each message is saved as it is sent (its reply still empty), and again with its reply.
  assert.deepEqual(writes, ["set one|"], "nothing more is sent while a write is under way");
  release();
  await cleared;
  await settle();
  assert.deepEqual(writes, ["set one|", "set one|1", "set one|1|two|", "set one|1|two|2", "clear"]);
  assert.deepEqual(store.messages.value, []);
  hold = Promise.resolve();
});

test("stop ends the reply at once, even when the provider has gone silent", async () => {
  await store.clearHistory();
  await store.send("slow", []);
  const id = streams[streams.length - 1]!;
  const delta = (text: string) => JSON.stringify({ type: "content_block_delta", delta: { type: "text_delta", text } });
  emit("assistant-chunk", { request_id: id, data: delta("Work") });
  await store.stop();
  assert.equal(store.live.value, null);
  assert.deepEqual(store.messages.value[store.messages.value.length - 1], {
    role: "assistant",
    text: "Work",
    stopped: true,
  });
  // The stream ends later at its own pace; its words and its end belong to no reply now.
  await chat("again", "fine");
  emit("assistant-chunk", { request_id: id, data: delta("late") });
  emit("assistant-done", { request_id: id, error: "cancelled" });
  await settle();
  assert.deepEqual(
    store.messages.value.map((m) => [m.text, !!m.stopped]),
    [
      ["slow", false],
      ["Work", true],
      ["again", false],
      ["fine", false],
    ],
  );
});

test("a reply still arriving is in the history file as far as it came, marked as cut off", async () => {
  // A quit or a crash before the reply's end leaves the last of these saves on disk.
  await store.clearHistory();
  const from = saved.length;
  const last = () => (saved[saved.length - 1] as { messages: unknown[] }).messages;
  const later = async (ms: number) => {
    mock.timers.tick(ms);
    await new Promise((r) => setImmediate(r));
  };
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    await store.send("long", []);
    const id = streams[streams.length - 1]!;
    const cut = (text: string) => ({ role: "assistant", text, error: store.CUT_OFF });
    assert.deepEqual(last(), [{ role: "user", text: "long" }, cut("")], "the message is saved as it is sent");
    const delta = (text: string) =>
      JSON.stringify({ type: "content_block_delta", delta: { type: "text_delta", text } });
    emit("assistant-chunk", { request_id: id, data: delta("Part") });
    emit("assistant-chunk", { request_id: id, data: delta(" one") });
    await later(store.LIVE_SAVE_GAP);
    assert.deepEqual(last(), [{ role: "user", text: "long" }, cut("Part one")]);

    // A write that takes long: the words arriving meanwhile wait for it, then go in one save.
    let release: () => void = () => {};
    hold = new Promise((r) => (release = r));
    emit("assistant-chunk", { request_id: id, data: delta(",") });
    await later(store.LIVE_SAVE_GAP);
    const slow = saved.length;
    for (const word of [" two", " three", " four"]) {
      emit("assistant-chunk", { request_id: id, data: delta(word) });
      await later(store.LIVE_SAVE_GAP);
    }
    assert.equal(saved.length, slow, "no save is sent while one is under way");
    release();
    hold = Promise.resolve();
    await later(0);
    await later(store.LIVE_SAVE_GAP);
    assert.deepEqual(last(), [{ role: "user", text: "long" }, cut("Part one, two three four")]);
    assert.equal(saved.length, slow + 1, "one save takes every word that came while the slow one was written");

    emit("assistant-chunk", { request_id: id, data: delta(".") });
    emit("assistant-done", { request_id: id });
    await later(0);
    assert.deepEqual(last(), [
      { role: "user", text: "long" },
      { role: "assistant", text: "Part one, two three four." },
    ]);
    const ended = saved.length;
    await later(store.LIVE_SAVE_GAP);
    assert.equal(saved.length, ended, "nothing is saved over the ended reply");
    assert.equal(ended - from, 5);
  } finally {
    mock.timers.reset();
  }
});
