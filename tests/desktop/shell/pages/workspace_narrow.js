// mulvo: yes
// stdout: {"size":{"width":760,"height":480},"outside":[],"scrolls":{"across":false,"down":false},"terminal":{"shown":true,"wide":true}}
// The workspace screen at the window's smallest size (760 x 480) with a terminal open: nothing
// sticks out of the view or needs scrolling, and the terminal shows whole (all its rows in
// view), at least 40 columns wide.
await tamberly.invoke("plugin:window|set_size", { value: { Logical: { width: 760, height: 480 } } });
const size = await until(async () => {
  const s = await tamberly.invoke("plugin:window|inner_size", {});
  return s.width === 760 && s.height === 480 && innerWidth === 760 && s;
}, "the smallest size");
(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
const term = await newWorkspace("a-workspace-with-a-long-name");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
// The terminal fits itself to its box a frame or more after the prompt shows (later on a loaded
// machine), so the layout is judged once it has settled, or as it stands after the wait.
const content = document.querySelector(".content");
const measure = () => {
  const view = content.getBoundingClientRect();
  const outside = [...screen.querySelectorAll("button, h1, .ws-pane-title, [role=radiogroup], [data-testid=terminal], .xterm-screen")].filter((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && (r.left < view.left - 0.5 || r.right > view.right + 0.5 || r.bottom > view.bottom + 0.5);
  }).map(describe);
  const t = term.getBoundingClientRect();
  const cell = document.querySelector("[data-testid=terminal] .xterm-rows > div span, [data-testid=terminal] .xterm-char-measure-element");
  const charWidth = cell ? cell.getBoundingClientRect().width / Math.max(1, cell.textContent.length) : 8;
  return {
    size: { width: size.width, height: size.height },
    outside: [...new Set(outside)],
    scrolls: { across: content.scrollWidth > content.clientWidth, down: content.scrollHeight > content.clientHeight },
    terminal: { shown: t.top >= view.top && t.bottom <= view.bottom && t.right <= view.right, wide: t.width >= 40 * charWidth },
  };
};
const layoutSettled = (m) => m.outside.length === 0 && !m.scrolls.across && !m.scrolls.down && m.terminal.shown && m.terminal.wide;
return await settled(measure, layoutSettled);
