import assert from "node:assert/strict";
import { test } from "node:test";
import { hyperlinkTarget, lineLinks } from "./termlinks";

test("a line's web addresses and paths, with the span each covers", () => {
  const cases: [string, unknown[]][] = [
    ["see https://example.com/a_(b) now.", [{ kind: "url", url: "https://example.com/a_(b)", text: "https://example.com/a_(b)", start: 4 }]],
    ["(docs at http://x.test/p).", [{ kind: "url", url: "http://x.test/p", text: "http://x.test/p", start: 9 }]],
    ["src/a.c /work/src/a.c:12:5: error", [{ kind: "path", path: "/work/src/a.c", line: 12, col: 5, text: "/work/src/a.c:12:5", start: 8 }]],
    ["open ~/notes/todo.md.", [{ kind: "path", path: "~/notes/todo.md", text: "~/notes/todo.md", start: 5 }]],
    ["cd '/tmp/my dir' && ls /var/log/", [{ kind: "path", path: "/tmp/my", text: "/tmp/my", start: 4 },
                                          { kind: "path", path: "/var/log", text: "/var/log/", start: 23 }]],
    ["--out=/tmp/x.txt:3", [{ kind: "path", path: "/tmp/x.txt", line: 3, text: "/tmp/x.txt:3", start: 6 }]],
    // Not paths: a URL's own path, a fraction, a lone slash, a path inside a word.
    ["https://h.test/usr/bin 1/2 / a/b", [{ kind: "url", url: "https://h.test/usr/bin", text: "https://h.test/usr/bin", start: 0 }]],
    ["nothing here", []],
  ];
  for (const [line, want] of cases) {
    const got = lineLinks(line).map(({ end, ...rest }) => {
      assert.equal(end - rest.start, rest.text.length, line);
      assert.equal(line.slice(rest.start, end), rest.text, line);
      return rest;
    });
    assert.deepEqual(got, want, line);
  }
});

test("a hyperlink opens web and local file addresses only", () => {
  const cases: [string, unknown][] = [
    ["https://example.com/x?y=1", { kind: "url", url: "https://example.com/x?y=1" }],
    ["file:///home/me/a%20b.txt", { kind: "path", path: "/home/me/a b.txt" }],
    ["file://localhost/etc/hosts", { kind: "path", path: "/etc/hosts" }],
    ["file://other-host/etc/hosts", null],
    ["javascript:alert(1)", null],
    ["ssh://host/x", null],
    ["not a url", null],
  ];
  for (const [uri, want] of cases) assert.deepEqual(hyperlinkTarget(uri), want, uri);
});
