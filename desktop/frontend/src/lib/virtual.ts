// Which rows of a long list of equal-height rows are drawn: those in view and a margin on each
// side, so that scrolling by a little never shows an empty band.
export interface RowWindow {
  first: number; // the first row drawn
  end: number; // one past the last row drawn
}

export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewHeight: number,
                          margin = 30): RowWindow {
  if (count <= 0 || rowHeight <= 0) return { first: 0, end: 0 };
  const top = Math.max(0, scrollTop);
  // A view not laid out yet (height 0) still draws a screenful, not nothing.
  const height = viewHeight > 0 ? viewHeight : 40 * rowHeight;
  const first = Math.max(0, Math.min(count, Math.floor(top / rowHeight)) - margin);
  const end = Math.min(count, Math.ceil((top + height) / rowHeight) + margin);
  return { first: Math.min(first, end), end };
}
