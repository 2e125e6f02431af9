// Copy mode of a terminal: a cursor that moves over the terminal's text (scrollback included)
// with the keyboard alone, a selection between where it started and where it is, and the key
// that copies it. Pure: the view reads the buffer's size and line lengths, feeds keys in and
// draws the selection this module computes.

// A cell of the buffer; `row` counts from the first line of the scrollback.
export interface Point {
  col: number;
  row: number;
}

export interface CopyState {
  cursor: Point;
  // Where the selection started; none while the cursor only moves.
  anchor: Point | null;
  // Whole lines are selected, from the anchor's line to the cursor's.
  lines: boolean;
}

// What the buffer looks like: its width, its number of lines, the rows one page shows, and the
// length of a line's text (trailing blanks left out).
export interface Extent {
  cols: number;
  lines: number;
  page: number;
  lineLength: (row: number) => number;
}

export type CopyOutcome = { state: CopyState; done: null | "copy" | "exit" };

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

export function startCopy(cursor: Point, extent: Extent): CopyState {
  return { cursor: place(cursor, extent), anchor: null, lines: false };
}

function place(p: Point, extent: Extent): Point {
  return { col: clamp(p.col, 0, Math.max(0, extent.cols - 1)), row: clamp(p.row, 0, Math.max(0, extent.lines - 1)) };
}

// One key pressed in copy mode. Arrows (or h j k l) move one cell, Page Up and Page Down a page,
// Home (or 0) and End (or $) to the line's start and the end of its text, g and G to the first
// and last line; Shift with a movement starts a selection where the cursor was. v or Space starts
// (or drops) a selection, V selects whole lines (each switches a selection of the other kind). Enter or y copies (the cursor's line when nothing
// is selected); Escape or q leaves.
export function copyKey(state: CopyState, key: string, shift: boolean, extent: Extent): CopyOutcome {
  const { cursor } = state;
  let to: Point | null = null;
  switch (key) {
    case "ArrowLeft": case "h": to = { col: cursor.col - 1, row: cursor.row }; break;
    case "ArrowRight": case "l": to = { col: cursor.col + 1, row: cursor.row }; break;
    case "ArrowUp": case "k": to = { col: cursor.col, row: cursor.row - 1 }; break;
    case "ArrowDown": case "j": to = { col: cursor.col, row: cursor.row + 1 }; break;
    case "PageUp": to = { col: cursor.col, row: cursor.row - extent.page }; break;
    case "PageDown": to = { col: cursor.col, row: cursor.row + extent.page }; break;
    case "Home": case "0": to = { col: 0, row: cursor.row }; break;
    case "End": case "$": to = { col: extent.lineLength(cursor.row) - 1, row: cursor.row }; break;
    case "g": to = { col: 0, row: 0 }; break;
    case "G": to = { col: 0, row: extent.lines - 1 }; break;
    case "v": case " ":
      return { state: state.anchor && !state.lines ? { ...state, anchor: null } : { ...state, anchor: state.anchor ?? cursor, lines: false }, done: null };
    case "V":
      return { state: state.anchor && state.lines ? { ...state, anchor: null, lines: false } : { ...state, anchor: state.anchor ?? cursor, lines: true }, done: null };
    case "Enter": case "y":
      return { state, done: "copy" };
    case "Escape": case "q":
      return { state, done: "exit" };
    default:
      return { state, done: null };
  }
  const anchor = state.anchor ?? (shift && key.startsWith("Arrow") ? cursor : null);
  return { state: { cursor: place(to, extent), anchor, lines: anchor ? state.lines : false }, done: null };
}

// The cells to highlight, as the emulator's selection takes them: a start and a length that runs
// on across lines. Without a selection, the one cell under the cursor (so the cursor shows).
export function selectionOf(state: CopyState, cols: number): { col: number; row: number; length: number } {
  const a = state.anchor ?? state.cursor;
  const b = state.cursor;
  const [start, end] = a.row < b.row || (a.row === b.row && a.col <= b.col) ? [a, b] : [b, a];
  if (state.anchor && state.lines) return { col: 0, row: start.row, length: (end.row - start.row + 1) * cols };
  return { col: start.col, row: start.row, length: (end.row - start.row) * cols + end.col - start.col + 1 };
}

// The cells that copying takes: the selection, or the cursor's whole line when there is none.
export function copiedRange(state: CopyState, cols: number): { col: number; row: number; length: number } {
  return selectionOf(state.anchor ? state : { ...state, anchor: state.cursor, lines: true }, cols);
}
