// mulvo: yes
// stdout: {"kept":true,"off":true,"reason":true,"errorRow":false,"again":true}
// New tab by the keyboard alone, on a multiplexer that has no tabs, pressed for real on the
// display: Enter on the button keeps the focus on it once the multiplexer has refused, the
// button says it is off and carries the multiplexer's reason as its description (the screen
// reader's way to the tooltip), no error row is left under the head, and Enter or Space again
// leaves the focus where it is and shows no error.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await press("ctrl+5", false);
await until(() => document.body.dataset.screen === "workspaces", "the workspace screen");
const screen = await newWorkspace("keys").then(() => document.querySelector("[data-testid=workspaces]"));
const refusal = await call("mulvo_call", { machine: null, method: "tab.create", params: { workspace_id: screen.querySelector(".ws-workspace").dataset.workspace } });
const reasonText = String(refusal.value).replace(/^unsupported: /, "");
// A new workspace puts the focus in its terminal once the terminal is up, which on a loaded
// machine can come after the button is focused here: the button takes the focus after that.
await until(() => document.activeElement?.closest(".xterm"), "the new terminal's focus");
const newTab = await until(() => button(screen.querySelector(".ws-pane-head") ?? screen, "New tab"), "the New tab button");
newTab.focus();
await until(() => document.activeElement === newTab, "the focus on New tab");
await press("Return");
const off = (b) => b.disabled || b.getAttribute("aria-disabled") === "true";
await until(() => { const b = button(screen.querySelector(".ws-pane-head"), "New tab"); return b && off(b); }, "the new-tab button to turn off");
const out = {};
const at = await settled(() => document.activeElement, (el) => el && el.textContent.trim() === "New tab");
out.kept = at.textContent.trim() === "New tab" || describe(at);
out.off = at.getAttribute("aria-disabled") === "true";
const described = (at.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean)
  .map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
out.reason = !refusal.ok && reasonText.length > 0 && described.includes(reasonText) || described;
out.errorRow = !!screen.querySelector(".ws-main > .error-row");
await press("Return");
await press("space");
out.again = (document.activeElement === at && !screen.querySelector(".ws-main > .error-row")) || describe(document.activeElement);
return out;
