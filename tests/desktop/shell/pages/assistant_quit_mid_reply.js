// program: test-app
// keyring: yes
// twice: yes
// stdout: {"roles":["user","assistant"],"said":"please be slow","replyStart":"Working","cutOff":"Cut off: Quillmore closed before this reply ended.","stopped":false,"sendReady":true}
// Quitting while a reply streams keeps the message the user sent and the words that had
// arrived: the first run sends a message whose reply goes on for minutes and quits once the
// history file holds the first words (nothing waits for the reply to end); the second, a new
// start in the same home, shows the message and the partial reply, marked as cut off, and lets
// the user send the next message.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const type = (el, text) => {
  el.value = text;
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const clickWhenEnabled = async (root, text) => (await until(() => { const b = button(root, text); return b && !b.disabled && b; }, text)).click();

await until(() => document.body.dataset.view === "main", "the main view");
if ((await tamberly.invoke("assistant_history_get", {})) === null) {
  await tamberly.invoke("assistant_key_set", { provider: "openai", key: "qm-e2e-openai-key-7f3a" });
  (await until(() => document.querySelector("[data-screen=assistant]"), "the sidebar")).click();
  const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant");
  const providers = await until(() => screen.querySelector("#chat-provider"), "the providers");
  await until(() => [...providers.options].some((o) => o.value === "openai" && !o.textContent.includes("no key")), "the key");
  providers.value = "openai";
  providers.dispatchEvent(new Event("change", { bubbles: true }));
  await until(() => screen.querySelector("#chat-model").options.length > 1, "the models");
  type(screen.querySelector("#chat-input"), "please be slow");
  await clickWhenEnabled(screen, "Send");
  await until(() => screen.querySelector(".chat-streaming .chat-text")?.textContent.startsWith("Working"), "the first words");
  await until(async () => {
    const h = await tamberly.invoke("assistant_history_get", {});
    return h?.messages?.[1]?.text.startsWith("Working");
  }, "the first words in the history file");
  await tamberly.invoke("app_quit", {});
  await forever();
}
(await until(() => document.querySelector("[data-screen=assistant]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant");
const log = await until(() => screen.querySelector(".chat-log"), "the kept conversation");
const items = [...log.querySelectorAll("li")];
const reply = items[1];
type(screen.querySelector("#chat-input"), "next");
return {
  roles: items.map((li) => li.dataset.role),
  said: items[0]?.querySelector(".chat-text").textContent,
  replyStart: reply?.querySelector(".chat-text").textContent.slice(0, 7),
  cutOff: reply?.querySelector(".error-text")?.textContent ?? null,
  stopped: !!reply?.querySelector(".chat-stopped"),
  sendReady: !!(await until(() => { const b = button(screen, "Send"); return b && !b.disabled; }, "Send")),
};
