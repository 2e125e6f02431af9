// program: test-app
// keyring: yes
// repo: yes
// stdout: {"emptyChat":true,"refusal":"OpenAI didn’t accept this key. Check it and paste again.","fieldEmptied":"","storedKey":["openai","5678"],"keyHint":"Key ending in 5678","models":["Page Mini","page-large"],"chosenModel":"Page Mini","modelPrice":"$1 in / $2 out per 1M tokens","attached":true,"sentAttachments":["~/project/a.txt"],"reply":"You said: hello page","replyLinks":["~/project/a.txt","https://example.invalid/guide","/tmp"],"replyFormatted":true,"firstWords":"Working","sendBack":true,"stopped":"Stopped","stoppedKeepsWords":true,"keptRoles":["user","assistant","user","assistant"],"keptStopped":[false,true],"keyOnPage":false,"afterClear":null,"painted":true}
// The assistant against the test build's provider fake: a key refused with the provider's words
// and then one stored (only its last four characters shown, the field emptied), the models of
// the provider, a message with an attached file answered by a streamed reply whose links and
// paths can be opened, a second reply stopped with the stop button, the conversation kept in the
// history file and cleared after a confirm.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const type = (el, text) => {
  el.value = text;
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
// Clicks a button once the page has enabled it.
const clickWhenEnabled = async (root, text) => (await until(() => { const b = button(root, text); return b && !b.disabled && b; }, text)).click();
const choose = (select, value) => {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
};
const KEY = "qm-e2e-page-key-5678";
const out = {};

(await until(() => document.querySelector(".nav-item[data-screen=assistant]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant screen");
const row = await until(() => screen.querySelector(".assistant-key[data-provider=openai]"), "the OpenAI key row");
out.emptyChat = !!await until(() => screen.querySelector("#assistant-chat .empty"), "the empty chat");

// A key the provider refuses: its words, unchanged; nothing stored, the field emptied.
const keyField = row.querySelector("input[type=password]");
type(keyField, "  qm-wrong-12345678\n");
await clickWhenEnabled(row, "Save key");
out.refusal = await until(() => row.querySelector(".error-text")?.textContent, "the refusal");
out.fieldEmptied = keyField.value;
type(keyField, KEY);
await clickWhenEnabled(row, "Save key");
await until(() => row.querySelector(".assistant-key-hint").textContent.includes("5678"), "the stored key");
const keys = await tamberly.invoke("assistant_keys", {});
out.storedKey = [keys[0].provider, keys[0].last4];
out.keyHint = row.querySelector(".assistant-key-hint").textContent;

choose(screen.querySelector("#chat-provider"), "openai");
const modelSelect = screen.querySelector("#chat-model");
await until(() => modelSelect.options.length === 2, "the models");
out.models = [...modelSelect.options].map((o) => o.textContent);
out.chosenModel = modelSelect.selectedOptions[0].textContent;
out.modelPrice = modelSelect.closest(".field").querySelector(".field-note").textContent;

// A message with a file attached: the reply echoes what the provider was sent.
const composer = screen.querySelector(".chat-composer");
type(composer.querySelector(".chat-attach input"), "~/project/a.txt");
await clickWhenEnabled(composer, "Attach");
await until(() => composer.querySelector("[data-attachment=file]"), "the attachment");
out.attached = !composer.querySelector(".chat-attach .error-text");
type(composer.querySelector("textarea"), "hello page");
await clickWhenEnabled(composer, "Send");
const reply = await until(() => screen.querySelector(".chat-log li[data-role=assistant]:not(.chat-streaming)"), "the reply");
out.sentAttachments = [...screen.querySelectorAll(".chat-log li[data-role=user] .chat-attachment span")].map((s) => s.textContent);
const replyText = reply.querySelector(".chat-text").textContent;
out.reply = replyText.slice(0, 20);
out.replyLinks = [...reply.querySelectorAll("[data-open]")].map((b) => b.textContent);
out.replyFormatted = replyText.includes("one 2 three four");

// A slow reply, stopped once its first words are on the page.
type(composer.querySelector("textarea"), "please be slow");
await clickWhenEnabled(composer, "Send");
const streaming = await until(() => screen.querySelector(".chat-streaming .chat-text"), "the streaming reply");
out.firstWords = await until(() => streaming.textContent.startsWith("Working") && streaming.textContent.slice(0, 7), "the first words");
await clickWhenEnabled(composer, "Stop");
const stopped = await until(() => screen.querySelector(".chat-log li[data-role=assistant]:last-child .chat-stopped"), "the stop");
out.sendBack = !!button(composer, "Send");
out.stopped = stopped.textContent;
out.stoppedKeepsWords = stopped.closest("li").querySelector(".chat-text").textContent.startsWith("Working");
const kept = await until(async () => {
  const h = await tamberly.invoke("assistant_history_get", {});
  // (The reply is saved as it arrives, marked as cut off, until its end is saved.)
  return h && h.messages.length === 4 && h.messages[3].error === undefined && h;
}, "the kept conversation");
out.keptRoles = kept.messages.map((m) => m.role);
out.keptStopped = [!!kept.messages[1].stopped, !!kept.messages[3].stopped];

// The key never reaches the page.
out.keyOnPage = document.documentElement.outerHTML.includes(KEY) || [...document.querySelectorAll("input")].some((i) => i.value === KEY);

await clickWhenEnabled(screen.querySelector(".screen-head"), "Clear history");
const dialog = await until(() => document.querySelector(".dialog"), "the confirm");
await clickWhenEnabled(dialog, "Clear");
await until(() => !screen.querySelector(".chat-log"), "the cleared conversation");
out.afterClear = await tamberly.invoke("assistant_history_get", {});
out.painted = assistantPaintTimes.length > 0;
return out;
