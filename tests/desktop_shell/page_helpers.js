// What every page case may use; page_case.py puts it before the case's own lines.
// Waits for `fn` to answer something true (polling every 50 ms, 20 s at most) and gives it.
const until = async (fn, what) => {
  for (let i = 0; i < 400; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
};
// One call's outcome as {ok, value}: its answer, or the text it was refused with.
const call = async (op, args = {}) => {
  try {
    return { ok: true, value: await tamberly.invoke(op, args) };
  } catch (e) {
    return { ok: false, value: e };
  }
};
// Checks of an outcome: this answer exactly, or a refusal that holds this text.
const is = (want) => (r) => r.ok && JSON.stringify(r.value) === JSON.stringify(want);
const refused = (text) => (r) => !r.ok && String(r.value).includes(text);
// The open terminal of the workspace screen: text pasted into it as the user's typing, and what
// it paints (all of it, and row by row).
const terminalPaste = (text) => {
  const area = document.querySelector("[data-testid=terminal] textarea");
  const data = new DataTransfer();
  data.setData("text/plain", text);
  area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
};
const terminalText = () => document.querySelector("[data-testid=terminal] .xterm-rows")?.textContent ?? "";
const terminalLines = () => [...document.querySelectorAll("[data-testid=terminal] .xterm-rows > div")].map((d) => d.textContent);
