// program: test-app
// keyring: yes
// stdout: {"keyHint":"Key ending in 5678","option":"OpenAI","draft":{"text":"half a thought","focused":true},"modelFocused":true,"streaming":{"grew":true,"draft":"and then","focused":true}}
// F5 on the assistant reads the provider keys and models again: a key stored behind the screen
// shows in its row and in the provider list, while the message being written keeps its text and
// the focus, the model list keeps the focus while its models are read again, and a reply
// streaming goes on.
const type = (el, text) => {
  el.value = text;
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const choose = (select, value) => {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+9", false);
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant screen");
const hint = () => screen.querySelector(".assistant-key[data-provider=openai] .assistant-key-hint")?.textContent;
await until(() => hint() === "No key saved", "the OpenAI key row");
const input = screen.querySelector("#chat-input");
type(input, "half a thought");
input.focus();
await tamberly.invoke("assistant_key_set", { provider: "openai", key: "qm-e2e-page-key-5678" });
await press("F5");
out.keyHint = await settled(hint, (h) => h.includes("5678"));
out.option = screen.querySelector("#chat-provider option[value=openai]").textContent;
out.draft = { text: input.value, focused: document.activeElement === input };

choose(screen.querySelector("#chat-provider"), "openai");
const models = screen.querySelector("#chat-model");
await until(() => models.options.length === 2 && !models.disabled, "the models");
models.focus();
await press("F5");
await settled(() => document.activeElement, (el) => el !== models, 2);
out.modelFocused = document.activeElement === models;

type(input, "please be slow");
input.focus();
await press("ctrl+Return");
const streaming = await until(() => screen.querySelector(".chat-streaming .chat-text"), "the streaming reply");
await until(() => streaming.textContent.startsWith("Working"), "the first words");
type(input, "and then");
await press("F5");
const at = streaming.textContent.length;
const grew = await until(() => {
  const now = screen.querySelector(".chat-streaming .chat-text");
  return !now || now.textContent.length > at + 20 ? now : null;
}, "more of the reply", 10).catch(() => null);
out.streaming = { grew: grew === streaming, draft: input.value, focused: document.activeElement === input };
(await until(() => [...screen.querySelectorAll(".chat-actions button")].find((b) => b.textContent.trim() === "Stop"), "the stop button")).click();
await until(() => screen.querySelector(".chat-stopped"), "the stopped reply");
return out;
