// Finding text in a list of lines (a terminal's buffer, scrollback included): from the newest line
// up, one match after another, case-insensitive, round again past the first line.

export interface Found {
  row: number;
  col: number;
}

// The match before `from` (the last match found, or the end of the buffer for none): the last
// one earlier on `from`'s row, else the last on a row above it, wrapping round to the bottom.
export function findBefore(lines: readonly string[], query: string, from: Found | null): Found | null {
  if (!query || !lines.length) return null;
  const q = query.toLowerCase();
  const start = from ?? { row: lines.length - 1, col: Number.MAX_SAFE_INTEGER };
  for (let i = 0; i <= lines.length; i++) {
    const row = (start.row - i + lines.length * 2) % lines.length;
    const text = lines[row]!.toLowerCase();
    // On the starting row, first only what lies before the match; a last round gives what lies after.
    const before = i === 0 ? start.col - 1 : text.length;
    if (before < 0) continue;
    const col = text.lastIndexOf(q, before);
    if (col >= 0 && (i < lines.length || col >= start.col)) return { row, col };
  }
  return null;
}
