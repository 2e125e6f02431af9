// program: test-app
// keyring: yes
// stdout: {"scrolled":true,"stop":"Conversation","ring":true,"top":true,"bottom":true}
// A conversation longer than its box, by the keyboard alone, pressed for real on the display: the
// box opens scrolled to the newest message, Shift+Tab from the message field reaches the
// conversation itself, its focus ring showing, and there Home and End scroll to the first and
// the last message, even when no message holds a link or a path to stop at.
const messages = [];
for (let i = 0; i < 30; i++) {
  messages.push({ role: "user", text: `question ${i}` });
  messages.push({ role: "assistant", text: `answer ${i}: ` + "words ".repeat(40) });
}
await tamberly.invoke("assistant_history_set", { json: { version: 1, provider: "anthropic", model: "", messages } });
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+9", false);
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant screen");
const log = await until(() => screen.querySelector(".chat-log"), "the conversation");
await until(() => log.querySelectorAll(".chat-message").length === 60, "the messages");
const out = {};
out.scrolled = await settled(() => log.scrollHeight > log.clientHeight && log.scrollTop + log.clientHeight >= log.scrollHeight - 2, (v) => v);
screen.querySelector("#chat-input").focus();
await press("shift+Tab");
const stop = document.activeElement;
out.stop = stop === log ? log.getAttribute("aria-label") : describe(stop);
out.ring = ringShown(stop);
await press("Home");
out.top = await settled(() => log.scrollTop === 0, (v) => v);
await press("End");
out.bottom = await settled(() => log.scrollTop + log.clientHeight >= log.scrollHeight - 2, (v) => v);
return out;
