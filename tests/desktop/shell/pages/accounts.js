// fixture: yes
// keyring: yes
// stdout: {"live":{"email":"dev@example.com","sub":"Signed in now, not saved"},"saved":"work","activeMark":true,"refusalShownAsWorded":true,"refusal":true,"kept":true,"active":"work","savedRow":{"email":"dev@example.com","meters":["62% left","14% left"]}}
// Saving the live Codex login under a name, through the dialog, makes it a saved account marked
// active with its quota state; removing the live login is refused, and the refusal is shown in the
// confirmation exactly as the command words it, with the account kept. The saved row keeps the
// login's e-mail and the quota windows read before, without a refresh.
const type = (input, text) => {
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
await until(() => document.querySelector("[data-screen=accounts]"), "the sidebar");
document.querySelector("[data-screen=accounts]").click();
const codex = await until(() => document.querySelector("#accounts-codex li.account"), "the Codex row");
const out = { live: { email: codex.querySelector(".row-title").firstChild.textContent, sub: codex.querySelector(".row-sub").textContent } };
button(codex, "Save…").click();
const dialog = await until(() => document.querySelector("[role=dialog]"), "the add dialog");
type(dialog.querySelector("input"), "work");
await until(() => !button(dialog, "Save account").disabled, "the save button");
button(dialog, "Save account").click();
await until(() => !document.querySelector("[role=dialog]"), "the dialog to close");
const saved = await until(() => document.querySelector("#accounts-codex li.account[data-alias=work]"), "the saved account");
out.saved = saved.dataset.alias;
await until(() => saved.querySelector(".pill-accent") && saved.querySelector(".quota-card"), "the active mark and quota");
out.activeMark = saved.querySelector(".pill-accent").textContent === "Active";
const meters = (row) => [...row.querySelectorAll(".meter-value")].map((m) => m.textContent);
const kept = { email: saved.querySelector(".row-sub").textContent, meters: meters(saved) };
saved.querySelector("[aria-haspopup=menu]").click();
(await until(() => button(saved, "Remove…"), "the menu")).click();
const confirm = await until(() => document.querySelector("[role=dialog]"), "the confirmation");
button(confirm, "Remove").click();
const shown = (await until(() => confirm.querySelector(".error-row .error-text"), "the refusal")).textContent;
let direct = "";
try { await tamberly.invoke("account_remove", { provider: "codex", alias: "work" }); } catch (e) { direct = e; }
out.refusalShownAsWorded = shown === direct;
out.refusal = direct.endsWith("is the live login; pass --force to remove it anyway");
button(confirm, "Cancel").click();
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close");
out.kept = !!document.querySelector("#accounts-codex li.account[data-alias=work]");
out.active = (await tamberly.invoke("accounts_list", {})).find((a) => a.provider === "codex" && a.active).alias;
out.savedRow = kept;
return out;
