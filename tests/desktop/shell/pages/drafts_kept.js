// repo: yes
// stdout: {"chat":"half a thought","attached":["~/project/a.txt"],"commit":"Half a message"}
// What the user is writing and has not sent yet stays while another screen is shown: the
// assistant's message with its attached file, and the changes screen's commit message.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const type = (el, text) => { el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); };
const open = async (name) => {
  (await until(() => document.querySelector(`[data-screen=${name}]`), "the sidebar")).click();
  return until(() => document.querySelector(`[data-testid=${name}]`), "the " + name + " screen");
};

let screen = await open("assistant");
type(await until(() => screen.querySelector("#chat-input"), "the message field"), "half a thought");
const composer = screen.querySelector(".chat-composer");
type(composer.querySelector(".chat-attach input"), "~/project/a.txt");
(await until(() => { const b = button(composer, "Attach"); return b && !b.disabled && b; }, "Attach")).click();
await until(() => composer.querySelector("[data-attachment=file]"), "the attachment");

screen = await open("changes");
type(screen.querySelector(".changes-project input"), "~/project");
(await until(() => { const b = button(screen, "Show changes"); return b && !b.disabled && b; }, "the button")).click();
type(await until(() => screen.querySelector("#commit-message"), "the commit message"), "Half a message");

screen = await open("assistant");
const chat = (await until(() => screen.querySelector("#chat-input"), "the message field")).value;
const attached = [...screen.querySelectorAll(".chat-composer .chat-attachment span")].map((s) => s.textContent);
screen = await open("changes");
const commit = (await until(() => screen.querySelector("#commit-message"), "the commit message")).value;
return { chat, attached, commit };
