// program: test-app
// keyring: yes
// stdout: {"afterReply":"chat-input","streaming":"Stop","afterStop":"chat-input"}
// Sending from the keyboard on the assistant screen: Enter on Send leaves the focus on the same
// button, now Stop, while the reply arrives; once the reply has ended, or has been stopped with
// Enter on Stop, the button is a Send turned off (the field is empty) and the focus goes to the
// message field for the next message, instead of to nothing.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const type = (el, text) => { el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); };
const clickWhenEnabled = async (root, text) => (await until(() => { const b = button(root, text); return b && !b.disabled && b; }, text)).click();
const choose = (select, value) => { select.value = value; select.dispatchEvent(new Event("change", { bubbles: true })); };
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
const focused = () => { const el = document.activeElement; return !el || el === document.body ? "nothing" : el.id || name(el); };

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+9", false);
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant screen");
const row = await until(() => screen.querySelector(".assistant-key[data-provider=openai]"), "the OpenAI key row");
type(row.querySelector("input[type=password]"), "qm-e2e-page-key-5678");
await clickWhenEnabled(row, "Save key");
await until(() => row.querySelector(".assistant-key-hint").textContent.includes("5678"), "the stored key");
choose(screen.querySelector("#chat-provider"), "openai");
await until(() => screen.querySelector("#chat-model").options.length === 2, "the models");
const composer = screen.querySelector(".chat-composer");
const field = composer.querySelector("#chat-input");
// The message typed, then Tab to Send (past the attach field and its button turned off).
const sendFrom = async (keys) => {
  field.focus();
  await press(keys);
  for (let i = 0; i < 5 && name(document.activeElement) !== "Send"; i++) await press("Tab");
  await press("Return");
};
const replies = () => screen.querySelectorAll(".chat-log li[data-role=assistant]:not(.chat-streaming)").length;

await sendFrom("h i");
await until(() => replies() === 1, "the reply");
out.afterReply = await settled(focused, (f) => f === "chat-input", 5);

type(field, "please be slow");
await sendFrom("End");
await until(() => screen.querySelector(".chat-streaming .chat-text")?.textContent.startsWith("Working"), "the slow reply");
out.streaming = focused();
await press("Return");
await until(() => screen.querySelector(".chat-log li[data-role=assistant]:last-child .chat-stopped"), "the stop");
out.afterStop = await settled(focused, (f) => f === "chat-input", 5);
return out;
