import assert from "node:assert/strict";
import { test } from "node:test";
import type { TermCmd } from "../api/records";
import { DRAW_AT_ONCE_BYTES, DrawAtOnce, QUIET_MS, SendQueue, WriteFlow, binaryMessage, decodeBase64, decodeBase64Portable, droppedPaths, encodeBase64, inputMessage, readFrame, resizeMessage, shellWord } from "./terminal";

test("channel messages become view actions; unreadable frames are skipped", () => {
  const paint = readFrame({ type: "terminal.frame", seq: 3, width: 80, height: 24, full: true, encoding: "ansi", bytes: btoa("\x1b[Hhi") });
  assert.equal(paint.kind, "paint");
  if (paint.kind === "paint") {
    assert.deepEqual([paint.full, paint.cols, paint.rows], [true, 80, 24]);
    assert.equal(new TextDecoder().decode(paint.data), "\x1b[Hhi");
  }
  const cases: [unknown, unknown][] = [
    [{ type: "terminal.frame", width: 80, height: 24, bytes: "%%%" }, { kind: "ignore" }],
    [{ type: "terminal.frame", width: 80, bytes: "QQ==" }, { kind: "ignore" }],
    [{ type: "terminal.title", title: null }, { kind: "title", title: null }],
    [{ type: "terminal.title", title: "vim" }, { kind: "title", title: "vim" }],
    [{ type: "terminal.clipboard", data: encodeBase64(new TextEncoder().encode("é copied")) }, { kind: "clipboard", text: "é copied" }],
    [{ type: "terminal.notify", message: "done" }, { kind: "notify", message: "done", body: null }],
    [{ type: "terminal.closed", reason: "invalid frame" }, { kind: "closed", reason: "invalid frame" }],
    [{ type: "terminal.bell", count: 2 }, { kind: "bell" }],
    [{ type: "terminal.mouse_capture", enabled: true, sgr_pixels: false }, { kind: "ignore" }],
    ["not an object", { kind: "ignore" }],
  ];
  for (const [message, want] of cases) assert.deepEqual(readFrame(message), want, JSON.stringify(message));
});

test("base64 round-trips every byte value, also past one chunk", () => {
  const bytes = new Uint8Array(70000).map((_, i) => (i * 7) & 0xff);
  assert.deepEqual(decodeBase64(encodeBase64(bytes)), bytes);
  assert.deepEqual(decodeBase64Portable(encodeBase64(bytes)), bytes);
  assert.equal(binaryMessage("\x1b[M \xff!").bytes, encodeBase64(new Uint8Array([0x1b, 0x5b, 0x4d, 0x20, 0xff, 0x21])));
});

// An emulator that parses only when the test says so, recording what it was given and when it
// was resized.
function fakeEmulator() {
  const log: string[] = [];
  const pending: (() => void)[] = [];
  const flow = new WriteFlow((data, parsed) => {
    log.push(new TextDecoder().decode(data));
    pending.push(parsed);
  }, 8);
  const parseOne = () => pending.shift()!();
  return { log, flow, parseOne, pending };
}
const chunk = (text: string) => new TextEncoder().encode(text);

test("output waits while the emulator is behind and follows in order as it parses", () => {
  const { log, flow, parseOne } = fakeEmulator();
  flow.push(chunk("abcd"));
  flow.push(chunk("efgh"));  // 8 bytes unparsed: the limit
  flow.push(chunk("ij"));
  flow.push(chunk("kl"));
  assert.deepEqual(log, ["abcd", "efgh"]);
  assert.equal(flow.backlog, 12);
  parseOne();  // 4 unparsed: both waiting chunks fit
  assert.deepEqual(log, ["abcd", "efgh", "ij", "kl"]);
  while (flow.backlog) parseOne();
  flow.push(chunk("m"));  // nothing behind: handed over at once
  assert.deepEqual(log.slice(4), ["m"]);
});

test("a new size waits for the output before it to be parsed, and the output after it follows the size", () => {
  const { log, flow, parseOne } = fakeEmulator();
  flow.push(chunk("old"));
  flow.push(chunk("new"), () => log.push("resize"));
  flow.push(chunk("after"));
  assert.deepEqual(log, ["old"]);
  parseOne();
  assert.deepEqual(log, ["old", "resize", "new", "after"]);
});

test("an emulator that parses as it is given output still gets every chunk once, in order", () => {
  const log: string[] = [];
  const flow = new WriteFlow((data, parsed) => {
    log.push(new TextDecoder().decode(data));
    parsed();
  }, 1);
  for (const text of ["a", "b", "c"]) flow.push(chunk(text), text === "b" ? () => log.push("resize") : undefined);
  assert.deepEqual(log, ["a", "resize", "b", "c"]);
  assert.equal(flow.backlog, 0);
});

test("the flow reports the bytes parsed so far after each chunk, and each burst once all of it is parsed", () => {
  const reports: string[] = [];
  const pending: (() => void)[] = [];
  const flow = new WriteFlow((_data, parsed) => pending.push(parsed), 8, {
    parsed: (total) => reports.push(`parsed ${total}`),
    idle: (burst) => reports.push(`idle ${burst}`),
  });
  assert.equal(flow.idle, true);
  flow.push(chunk("abcd"));
  flow.push(chunk("efghij"));  // waits: 10 bytes would pass the limit
  assert.equal(flow.idle, false);
  pending.shift()!();
  assert.deepEqual(reports, ["parsed 4"]);  // the second chunk is still to be parsed
  pending.shift()!();
  assert.deepEqual(reports, ["parsed 4", "parsed 10", "idle 10"]);
  assert.equal(flow.idle, true);
  flow.push(chunk("k"));
  pending.shift()!();
  assert.deepEqual(reports.slice(3), ["parsed 11", "idle 1"]);  // the total counts on, the burst anew
});

test("only a short burst after a quiet spell is drawn at once", () => {
  // [ms since the last burst was parsed when this one began, its bytes, drawn at once]
  const cases: [number, number, boolean][] = [
    [QUIET_MS, 1, true],
    [1000, DRAW_AT_ONCE_BYTES, true],
    [1000, DRAW_AT_ONCE_BYTES + 1, false],  // a screenful of output: left to the animation frame
    [QUIET_MS - 1, 1, false],  // output that keeps coming
    [0, 1, false],
  ];
  for (const [quiet, bytes, drawn] of cases) {
    const draws = new DrawAtOnce();
    draws.begin(0);
    draws.end(10, 5);
    draws.begin(5 + quiet);
    assert.equal(draws.end(bytes, 6 + quiet), drawn, `${quiet} ms quiet, ${bytes} bytes`);
  }
  const first = new DrawAtOnce();
  first.begin(0);
  assert.equal(first.end(3, 1), true, "the first output of a terminal follows nothing");
});

test("resizes stay inside the grid the back end accepts", () => {
  const cases: [number, number, number, number][] = [
    [80, 24, 80, 24],
    [0, 0, 1, 1],
    [NaN, 30, 1, 30],
    [5000, 10, 4096, 10],
    [1000, 1001, 1000, 1000],
    [2000, 4000, 2000, 500],
    [80.7, 24.2, 80, 24],
  ];
  for (const [c, r, wc, wr] of cases) {
    const m = resizeMessage(c, r);
    assert.deepEqual([m.cols, m.rows], [wc, wr], `${c}x${r}`);
    assert.ok((m.cols as number) * (m.rows as number) <= 1_000_000);
  }
});

// A sender whose sends finish only when the test says so.
function gatedSender() {
  const sent: TermCmd[] = [];
  const pending: { resolve: () => void; reject: (e: string) => void }[] = [];
  const send = (msg: TermCmd) => {
    sent.push(structuredClone(msg));
    return new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
  };
  return { sent, pending, send };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

test("sends go one at a time and in order; typing during a send joins the next message", async () => {
  const s = gatedSender();
  const q = new SendQueue(s.send, (e) => { throw new Error("unexpected send failure: " + e); });
  q.push(inputMessage("l"));
  q.push(inputMessage("s"));
  q.push(inputMessage(" -l"));
  q.push(resizeMessage(100, 30));
  q.push(resizeMessage(120, 40));
  q.push(inputMessage("\r"));
  await tick();
  assert.deepEqual(s.sent, [inputMessage("l")]);
  s.pending.shift()!.resolve();
  await tick();
  assert.deepEqual(s.sent.at(-1), inputMessage("s -l"));
  s.pending.shift()!.resolve();
  await tick();
  assert.deepEqual(s.sent.at(-1), resizeMessage(120, 40));
  s.pending.shift()!.resolve();
  await tick();
  assert.deepEqual(s.sent.at(-1), inputMessage("\r"));
  s.pending.shift()!.resolve();
  await q.drained();
  assert.equal(s.sent.length, 4);
});

test("a failed send stops the queue and reports once", async () => {
  const s = gatedSender();
  const errors: string[] = [];
  const q = new SendQueue(s.send, (e) => errors.push(e));
  q.push(inputMessage("a"));
  q.push(binaryMessage("\x00"));
  await tick();
  s.pending.shift()!.reject("no such terminal");
  await q.drained();
  q.push(inputMessage("b"));
  await q.drained();
  assert.deepEqual(errors, ["no such terminal"]);
  assert.equal(s.sent.length, 1);
});

test("dropped files become shell words that run nothing when typed", () => {
  assert.deepEqual(droppedPaths("# a comment\r\nfile:///home/me/a%20b.png\r\nhttps://example.invalid/x\nfile:///tmp/c%27d;e\n"),
    ["/home/me/a b.png", "/tmp/c'd;e"]);
  const cases: [string, string][] = [
    ["/tmp/plain-file_1.txt", "/tmp/plain-file_1.txt"],
    ["/home/me/a b.png", "'/home/me/a b.png'"],
    ["/tmp/$(rm -rf ~)", "'/tmp/$(rm -rf ~)'"],
    ["/tmp/c'd;e", "'/tmp/c'\\''d;e'"],
    ["/tmp/`id`", "'/tmp/`id`'"],
  ];
  for (const [path, word] of cases) assert.equal(shellWord(path), word, path);
});
