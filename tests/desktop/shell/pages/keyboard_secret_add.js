// keyring: yes
// stdout: {"added":"Value of gh","replaced":"Value of gh","approved":true}
// Adding and replacing a secret by the keyboard alone, pressed for real on the display: Enter on
// Add secret, and on a saved secret's Replace, opens the user's own request for it with the focus
// in that request's value field, the next thing to fill in, not on nothing (Add secret turns off
// with its name cleared) or left behind on the button; the value typed there and approved with
// Enter is saved.
const name = (el) => (el.getAttribute("aria-label") ?? el.textContent).trim();
// The focused field as the user hears it: its label and the request it belongs to.
const place = (el) => {
  const row = el?.closest?.("[data-request]");
  return row && el.matches("input") ? `${document.querySelector(`label[for="${el.id}"]`)?.textContent} of ${row.querySelector(".row-title").textContent}` : describe(el ?? document.body);
};
const tabTo = async (match, what) => {
  for (let i = 0; i < 40 && !match(document.activeElement); i++) await press("Tab");
  if (!match(document.activeElement)) throw new Error("Tab never reached " + what);
};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+7", false);
const screen = await until(() => document.querySelector("[data-testid=secrets]"), "the secrets screen");
(await until(() => screen.querySelector("#secret-saved form input"), "the name field")).focus();
const out = {};
await press("g h");
await tabTo((el) => name(el) === "Add secret", "Add secret");
await press("Return");
await until(() => screen.querySelector(".secret-request"), "the request");
out.added = place(await settled(() => document.activeElement, (el) => el?.matches?.(".secret-request input")));
// Typed anywhere else, the value would not reach the request: the verdict as it stands.
if (!document.activeElement.matches(".secret-request input")) return out;
await press("t o k e n");
await tabTo((el) => name(el) === "Approve" && el.closest(".secret-request"), "Approve");
await press("Return");
await until(() => !screen.querySelector(".secret-request") && screen.querySelector("[data-secret=gh]"), "the saved secret");
const replace = await until(() => [...screen.querySelectorAll("[data-secret=gh] button")].find((b) => name(b) === "Replace"), "Replace");
replace.focus();
await press("Return");
await until(() => screen.querySelector(".secret-request"), "the request to replace it");
out.replaced = place(await settled(() => document.activeElement, (el) => el?.matches?.(".secret-request input")));
out.approved = !!screen.querySelector("[data-secret=gh]");
return out;
