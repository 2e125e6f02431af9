// The application's symbolic icons: 16 px strokes in the text colour, never the only label.
const PATHS: Record<string, string> = {
  overview: "M2 3h5v5H2zM9 3h5v3H9zM9 8h5v5H9zM2 10h5v3H2z",
  accounts: "M8 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM2.5 14c.5-3 2.8-4.5 5.5-4.5s5 1.5 5.5 4.5",
  usage: "M2 14h12M4 12V8M7 12V4M10 12V7M13 12V9",
  insights: "M8 1.5l1.8 4.2 4.2 1.8-4.2 1.8L8 13.5 6.2 9.3 2 7.5l4.2-1.8z",
  workspaces: "M2 3h12v10H2zM4.5 6.5l2 1.5-2 1.5M8 10h3",
  devices: "M4 2h8v12H4zM7 12h2",
  settings: "M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.5 1.5M11.5 11.5L13 13M3 13l1.5-1.5M11.5 4.5L13 3",
  refresh: "M13 8a5 5 0 1 1-1.5-3.5M13 2v3h-3",
  plus: "M8 3v10M3 8h10",
  more: "M4 8h.01M8 8h.01M12 8h.01",
  close: "M4 4l8 8M12 4l-8 8",
  check: "M3 8.5l3 3 7-7",
  warning: "M8 2l6.5 11.5h-13zM8 6.5v3M8 11.5v.01",
  play: "M5 3l8 5-8 5z",
  stop: "M4 4h8v8H4z",
  open: "M9 2h5v5M14 2L7 9M12 10v4H2V4h4",
  sidebar: "M2 3h12v10H2zM6 3v10",
  secrets: "M4 7h8v7H4zM6 7V5a2 2 0 1 1 4 0v2M8 10v1.5",
  assistant: "M2.5 3h11v8h-6l-3 2.5V11h-2z",
  changes: "M5 2v8M5 10a2 2 0 1 0 0 4 2 2 0 0 0 0-4zM11 2a2 2 0 1 0 0 4 2 2 0 0 0 0-4zM11 6c0 3-6 2-6 4",
  qr: "M2 2h5v5H2zM9 2h5v5H9zM2 9h5v5H2zM10 10h1.5v1.5H10zM12.5 12.5H14V14h-1.5z",
  trash: "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.5 9h6l.5-9",
  send: "M2.5 8L14 2.5 10.5 14 8 9z",
  attach: "M11 5.5L6.5 10a1.4 1.4 0 0 1-2-2L9 3.5a2.6 2.6 0 0 1 3.7 3.7L8 12",
};

export function Icon({ name, label }: { name: string; label?: string }) {
  const d = PATHS[name] ?? PATHS.more!;
  return (
    <svg class="icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden={label ? undefined : "true"}
         role={label ? "img" : undefined} aria-label={label}>
      <path d={d} fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
