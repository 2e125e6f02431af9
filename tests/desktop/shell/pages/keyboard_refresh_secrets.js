// program: test-app
// keyring: yes
// stdout: {"requests":["FIRST_TOKEN","SECOND_TOKEN"],"kept":{"rows":2,"value":true,"focused":true},"afterSkip":"No agent is waiting for a secret."}
// F5 on the secrets screen reads the broker's lists again, though its events keep them: a
// request of the user's own whose lifetime has passed (nobody waits on it, so no event says so)
// leaves the screen, while before that a value being typed into a request keeps its field and
// the focus.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const type = (el, text) => {
  el.value = text;
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+7", false);
const screen = await until(() => document.querySelector("[data-testid=secrets]"), "the secrets screen");
const rows = () => [...screen.querySelectorAll("[data-request]")];
const form = await until(() => screen.querySelector("#secret-saved .inline-form"), "the add form");
for (const [i, name] of ["FIRST_TOKEN", "SECOND_TOKEN"].entries()) {
  type(form.querySelector("input"), name);
  (await until(() => { const b = button(form, "Add secret"); return b && !b.disabled && b; }, "the add button")).click();
  await until(() => rows().length === i + 1, name + "'s request");
}
out.requests = rows().map((r) => r.querySelector(".row-title").textContent);

const field = rows()[1].querySelector("input[type=password]");
type(field, "half-typed");
field.focus();
await press("F5");
// Drawn anew, the row would lose the value and the focus once the list has been read.
await settled(() => document.activeElement, (el) => el !== field, 2);
out.kept = { rows: rows().length, value: rows()[1]?.querySelector("input[type=password]").value === "half-typed", focused: document.activeElement === field };

// The broker's clock moves past the requests' lifetime; F5 until the broker has said so.
await tamberly.invoke("tray_set", { face: "idle", title: "clock:skip", tooltip: "Quillmore" });
out.afterSkip = await until(async () => {
  await press("F5");
  return !rows().length && screen.querySelector("#secret-requests .empty-line")?.textContent;
}, "the expired requests gone", 10);
return out;
