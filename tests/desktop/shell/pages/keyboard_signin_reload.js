// fixture: yes
// stdout: {"row":"Sign in…","named":"work","resumed":true,"closed":true,"listed":false}
// A Claude sign-in pending when the page loads again (its dialog gone with the old page) leaves
// its account listed half made: the row offers the sign-in again instead of a switch that can
// only fail, Enter there opens the dialog on the account's name, and going on takes up the
// profile begun before, whose folder the user may already have signed in; Escape then gives it
// up, and the account leaves the list.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
if ((await tamberly.invoke("test:run", {})) === 1) {
  await press("ctrl+2", false);
  await until(() => document.querySelector("[data-testid=accounts]"), "the accounts screen");
  await tabTo((el) => el.tagName === "BUTTON" && el.textContent.trim() === "Add account", "the add button");
  await press("Return");
  await until(() => document.querySelector("[role=dialog] .signin input") === document.activeElement, "the name field with the focus");
  await press("w o r k Return");
  const waiting = await until(() => document.querySelector("[role=dialog] .signin[data-step=waiting] code"), "the pending profile");
  localStorage.setItem("test.begun", waiting.textContent);
  await tamberly.invoke("test:again", {});
  location.reload();
  await forever();
}
await press("ctrl+2", false);
const screen = await until(() => document.querySelector("[data-testid=accounts]"), "the accounts screen");
const row = await until(() => screen.querySelector("#accounts-claude [data-alias=work]"), "the half-made account");
const out = {};
const offered = await tabTo((el) => el.tagName === "BUTTON" && row.contains(el), "a button of the account's row");
out.row = offered.textContent.trim();
await press("Return");
const field = await until(() => document.querySelector("[role=dialog] .signin input"), "the sign-in dialog");
out.named = document.activeElement === field ? field.value : null;
await press("Return");
const waiting = await until(() => document.querySelector("[role=dialog] .signin[data-step=waiting] code"), "the pending profile");
out.resumed = waiting.textContent === localStorage.getItem("test.begun");
await press("Escape");
out.closed = !!await until(() => !document.querySelector("[role=dialog]"), "the dialog to close");
const listed = async () => (await tamberly.invoke("accounts_list", {})).some((a) => a.alias === "work");
out.listed = await settled(listed, (l) => !l);
return out;
