import assert from "node:assert/strict";
import { test } from "node:test";
import {
  chunkText, historyDoc, isImagePath, parseHistory, priceText, requestBody, segments, turns,
  type Message,
} from "./model";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const conversation: Message[] = [
  { role: "user", text: "first" },
  { role: "assistant", text: "half a rep", stopped: true },
  { role: "user", text: "second" },
  { role: "assistant", text: "", error: "OpenAI error 500: boom" },
  { role: "user", text: "third" },
  { role: "assistant", text: "answer" },
  { role: "user", text: "look", attachments: [{ kind: "file", path: "/w/a.txt", text: "A" }, { kind: "image", path: "/w/p.png", url: PNG }] },
];

test("a request carries only finished turns: a stopped or failed reply goes with its question", () => {
  assert.deepEqual(turns(conversation).map((m) => m.text), ["third", "answer", "look"]);
});

test("each provider gets its own request shape, with files in the text and images as the provider takes them", () => {
  assert.deepEqual(requestBody("anthropic", "claude-x", conversation), {
    model: "claude-x",
    max_tokens: 4096,
    messages: [
      { role: "user", content: [{ type: "text", text: "third" }] },
      { role: "assistant", content: [{ type: "text", text: "answer" }] },
      { role: "user", content: [
        { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } },
        { type: "text", text: "look\n\n/w/a.txt:\n```\nA\n```" },
      ] },
    ],
  });
  for (const p of ["openai", "openrouter"] as const) {
    assert.deepEqual(requestBody(p, "gpt-x", conversation), {
      model: "gpt-x",
      messages: [
        { role: "user", content: "third" },
        { role: "assistant", content: "answer" },
        { role: "user", content: [
          { type: "text", text: "look\n\n/w/a.txt:\n```\nA\n```" },
          { type: "image_url", image_url: { url: PNG } },
        ] },
      ],
    }, p);
  }
});

test("streamed events add their text, carry the provider's error, and nothing else", () => {
  const cases: [Parameters<typeof chunkText>[0], string, ReturnType<typeof chunkText>][] = [
    ["openai", '{"choices":[{"index":0,"delta":{"content":"Hi"}}]}', { text: "Hi" }],
    ["openrouter", '{"choices":[{"index":0,"delta":{"role":"assistant"}}]}', {}],
    ["openai", "[DONE]", {}],
    ["openai", '{"error":{"message":"Rate limited"}}', { error: "Rate limited" }],
    ["anthropic", '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}}', { text: " there" }],
    ["anthropic", '{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}}', {}],
    ["anthropic", '{"type":"ping"}', {}],
    ["anthropic", '{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}', { error: "Overloaded" }],
    ["anthropic", "not json", {}],
    ["openai", "null", {}],
  ];
  for (const [p, data, want] of cases) assert.deepEqual(chunkText(p, data), want, `${p} ${data}`);
});

test("the history document gives the conversation back, and anything else gives none", () => {
  const doc = JSON.parse(JSON.stringify(historyDoc({ provider: "openrouter", model: "m/1", messages: conversation })));
  assert.deepEqual(parseHistory(doc), { provider: "openrouter", model: "m/1", messages: conversation });
  for (const other of [null, "text", [], { version: 2, provider: "openai", model: "m", messages: [] },
    { version: 1, provider: "mistral", model: "m", messages: [] }, { version: 1, provider: "openai", model: "m" }]) {
    assert.equal(parseHistory(other), null, JSON.stringify(other));
  }
  const damaged = { version: 1, provider: "openai", model: "m", messages: [
    { role: "user", text: "kept", attachments: [{ kind: "image", path: "/x", url: "javascript:alert(1)" }] },
    { role: "system", text: "dropped" }, { role: "assistant" }, 7,
  ] };
  assert.deepEqual(parseHistory(damaged)?.messages, [{ role: "user", text: "kept" }]);
});

test("links and paths in a reply are found without the punctuation around them", () => {
  const cases: [string, [string, string][]][] = [
    ["See https://example.com/a?b=1.", [["text", "See "], ["link", "https://example.com/a?b=1"], ["text", "."]]],
    ["(http://x.io/y) and /tmp/out.log, then ~/notes.md!",
      [["text", "("], ["link", "http://x.io/y"], ["text", ") and "], ["path", "/tmp/out.log"], ["text", ", then "],
       ["path", "~/notes.md"], ["text", "!"]]],
    ["and/or a / b, 3/4", [["text", "and/or a / b, 3/4"]]],
    ["`/etc/hosts`", [["text", "`"], ["path", "/etc/hosts"], ["text", "`"]]],
    ["ftp://host/x", [["text", "ftp://host/x"]]],
    ["", []],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(segments(text).map((s) => [s.kind, s.text]), want, text);
  }
});

test("attachments are read as images by extension, and prices read per million tokens", () => {
  const images: [string, boolean][] = [
    ["/a/shot.PNG", true], ["~/x.jpeg", true], ["/a/icon.svg", true], ["/a/notes.md", false],
    ["/a/.png", false], ["/a.b/readme", false],
  ];
  for (const [path, want] of images) assert.equal(isImagePath(path), want, path);
  assert.equal(priceText([3, 15]), "$3 in / $15 out per 1M tokens");
  assert.equal(priceText([0.15, 0.6]), "$0.15 in / $0.6 out per 1M tokens");
  assert.equal(priceText([null, 1]), "");
  assert.equal(priceText(undefined), "");
});
