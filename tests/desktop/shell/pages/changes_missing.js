// stdout: {"command":{"error":"cwd must be an absolute folder","code":"folder_missing"},"shown":"The folder ~/code/gone does not exist","buttons":["Choose another folder"],"chosen":{"focused":true,"selected":"~/code/gone"},"found":"Not a git repository"}
// A folder that does not exist: the changes screen names it in the user's words and offers
// choosing another folder, not a retry that cannot help; choosing puts the typed folder in the
// field, selected, and a folder that exists then reads as usual.
const type = (el, text) => { el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); };
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);

let command = null;
try { await tamberly.invokeCoded("changes_status", { cwd: "~/code/gone" }); } catch (e) { command = { error: e.error, code: e.code }; }

await until(() => document.querySelector("[data-screen=changes]"), "the sidebar");
document.querySelector("[data-screen=changes]").click();
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
const folder = screen.querySelector(".changes-project input");
type(folder, "~/code/gone");
await until(() => !button(screen, "Show changes").disabled, "the button");
button(screen, "Show changes").click();
const row = await until(() => screen.querySelector(".error-row"), "the failure");
const shown = row.querySelector(".error-text").textContent;
const buttons = [...row.querySelectorAll("button")].map((b) => b.textContent);

button(row, "Choose another folder").click();
const chosen = {
  focused: document.activeElement === folder,
  selected: folder.value.slice(folder.selectionStart, folder.selectionEnd),
};
type(folder, "~");
await until(() => folder.value === "~" && !button(screen, "Show changes").disabled, "the button");
button(screen, "Show changes").click();
const found = (await until(() => screen.querySelector(".empty h3"), "the empty state")).textContent;
return { command, shown, buttons, chosen, found };
