// fixture: yes
// keyring: yes
// stdout: [["dev@example.com","Signed in now, not saved"],"work",true,true,true,true,"work",{"email":"dev@example.com","meters":["62% left","14% left"]}]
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
const out = [[codex.querySelector(".row-title").firstChild.textContent, codex.querySelector(".row-sub").textContent]];
button(codex, "Save…").click();
const dialog = await until(() => document.querySelector("[role=dialog]"), "the add dialog");
type(dialog.querySelector("input"), "work");
await until(() => !button(dialog, "Save account").disabled, "the save button");
button(dialog, "Save account").click();
await until(() => !document.querySelector("[role=dialog]"), "the dialog to close");
const saved = await until(() => document.querySelector("#accounts-codex li.account[data-alias=work]"), "the saved account");
out.push(saved.dataset.alias);
await until(() => saved.querySelector(".pill-accent") && saved.querySelector(".quota-card"), "the active mark and quota");
out.push(saved.querySelector(".pill-accent").textContent === "Active");
const meters = (row) => [...row.querySelectorAll(".meter-value")].map((m) => m.textContent);
const kept = { email: saved.querySelector(".row-sub").textContent, meters: meters(saved) };
saved.querySelector("[aria-haspopup=menu]").click();
(await until(() => button(saved, "Remove…"), "the menu")).click();
const confirm = await until(() => document.querySelector("[role=dialog]"), "the confirmation");
button(confirm, "Remove").click();
const shown = (await until(() => confirm.querySelector(".error-row .error-text"), "the refusal")).textContent;
let direct = "";
try { await tamberly.invoke("account_remove", { provider: "codex", alias: "work" }); } catch (e) { direct = e; }
out.push(shown === direct);
out.push(direct.endsWith("is the live login; pass --force to remove it anyway"));
button(confirm, "Cancel").click();
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close");
out.push(!!document.querySelector("#accounts-codex li.account[data-alias=work]"));
out.push((await tamberly.invoke("accounts_list", {})).find((a) => a.provider === "codex" && a.active).alias);
out.push(kept);
return out;
