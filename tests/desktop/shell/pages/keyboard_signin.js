// fixture: yes
// stdout: {"waiting":true,"closed":true,"listed":false,"resumed":false}
// The Claude sign-in by the keyboard alone, pressed for real on the display: the add dialog opens
// on the name field, Enter there prepares the profile, and Escape closes the dialog as its Cancel
// button does: the profile it began is given up, so it is neither listed among the accounts nor
// taken up again by the next sign-in of that name.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+2", false);
await until(() => document.querySelector("[data-testid=accounts]"), "the accounts screen");
await tabTo((el) => el.tagName === "BUTTON" && el.textContent.trim() === "Add account", "the add button");
await press("Return");
await until(() => document.querySelector("[role=dialog] .signin input") === document.activeElement, "the name field with the focus");
await press("w o r k Return");
const waiting = await until(() => document.querySelector("[role=dialog] .signin[data-step=waiting] code"), "the pending profile");
const begun = waiting.textContent;
const out = { waiting: true };
await press("Escape");
out.closed = !!await until(() => !document.querySelector("[role=dialog]"), "the dialog to close");
const listed = async () => (await tamberly.invoke("accounts_list", {})).some((a) => a.alias === "work");
out.listed = await settled(listed, (l) => !l, 5);
const again = await tamberly.invoke("claude_profile_prepare", { alias: "work" });
out.resumed = begun.includes(again.generation);
return out;
