// What a terminal's text offers to open: web addresses, and absolute or home paths (with an
// optional ":line" or ":line:col" after them, as compilers and grep print them), found in one
// line of the buffer; and the target of a hyperlink a program printed (OSC 8). Whether a path
// exists is for the caller to ask.

export type LinkTarget = { kind: "url"; url: string } | { kind: "path"; path: string; line?: number; col?: number };

// One link of a line: its text spans the characters [start, end) of the line.
export type LineLink = LinkTarget & { start: number; end: number; text: string };

const URL_RE = /\bhttps?:\/\/[^\s<>"'`]+/g;
// Characters a path may hold here; a path ends at white space, quotes, brackets or shell operators.
const PATH_RE = /~?\/[\w.+@%~,=-][\w.+@%~,=/-]*(?::(\d+)(?::(\d+))?)?/g;
// A path starts a word: after white space, a quote, a bracket or "=" (as in --out=/tmp/x).
const PATH_BEFORE = /[\s'"([{<=]/;

// Punctuation that ends a sentence rather than the address: dropped from the end, and a closing
// bracket too unless the address opened it.
function trimEnd(text: string): string {
  for (;;) {
    const last = text[text.length - 1];
    if (last === undefined) return text;
    if (".,;:!?".includes(last)) {
      text = text.slice(0, -1);
      continue;
    }
    const open = { ")": "(", "]": "[", "}": "{" }[last];
    if (open && text.split(open).length <= text.split(last).length - 1) {
      text = text.slice(0, -1);
      continue;
    }
    return text;
  }
}

export function lineLinks(line: string): LineLink[] {
  const out: LineLink[] = [];
  const taken: [number, number][] = [];
  for (const m of line.matchAll(URL_RE)) {
    const text = trimEnd(m[0]);
    const start = m.index;
    out.push({ kind: "url", url: text, start, end: start + text.length, text });
    taken.push([start, start + m[0].length]);
  }
  for (const m of line.matchAll(PATH_RE)) {
    const start = m.index;
    if (taken.some(([a, b]) => start >= a && start < b)) continue;
    if (start > 0 && !PATH_BEFORE.test(line[start - 1]!)) continue;
    const suffix = m[1] === undefined ? "" : ":" + m[1] + (m[2] === undefined ? "" : ":" + m[2]);
    const text = suffix ? m[0] : trimEnd(m[0]);
    const bare = text.slice(0, text.length - suffix.length);
    if (bare === "/" || bare === "~/") continue;
    const path = bare.length > 1 && bare.endsWith("/") ? bare.slice(0, -1) : bare;
    const at = Number(m[1] ?? 0), col = Number(m[2] ?? 0);
    out.push({ kind: "path", path, ...(at > 0 ? { line: at } : {}), ...(at > 0 && col > 0 ? { col } : {}),
               start, end: start + text.length, text });
  }
  return out.sort((a, b) => a.start - b.start);
}

// A hyperlink's target: web addresses, and file addresses of this computer (no host or
// "localhost"); anything else opens nothing.
export function hyperlinkTarget(uri: string): LinkTarget | null {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  if (url.protocol === "http:" || url.protocol === "https:") return { kind: "url", url: url.href };
  if (url.protocol !== "file:" || (url.hostname !== "" && url.hostname !== "localhost")) return null;
  try {
    const path = decodeURIComponent(url.pathname);
    return path.startsWith("/") ? { kind: "path", path } : null;
  } catch {
    return null;
  }
}
