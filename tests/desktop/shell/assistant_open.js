// The assistant screen of the test build with an OpenAI key stored and its models listed, for
// the scripts that picture or measure a conversation (they define `until` before these lines).
await until(() => document.body.dataset.view === "main", "the main view");
await tamberly.invoke("assistant_key_set", { provider: "openai", key: "qm-e2e-openai-key-7f3a" });
(await until(() => document.querySelector("[data-screen=assistant]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=assistant]"), "the assistant");
const providerSelect = await until(() => screen.querySelector("#chat-provider"), "the providers");
await until(() => [...providerSelect.options].some((o) => o.value === "openai" && !o.textContent.includes("no key")), "the key");
providerSelect.value = "openai";
providerSelect.dispatchEvent(new Event("change", { bubbles: true }));
await until(() => screen.querySelector("#chat-model").options.length > 1, "the models");
const sendMessage = async (text) => {
  const input = screen.querySelector("#chat-input");
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  (await until(() => [...screen.querySelectorAll("button")].find((b) => b.textContent.trim() === "Send" && !b.disabled), "send")).click();
};
