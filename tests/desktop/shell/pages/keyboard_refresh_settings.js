// mulvo: yes
// stdout: {"hookBefore":"Not found on this computer","hookAfter":"Hook installed (v1)","focused":true}
// F5 on the settings screen reads again what lives outside the page: an agent's hook installed
// behind the screen shows as installed, while the control with the focus keeps it.
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
(await until(() => document.querySelector(".nav-item[data-screen=settings]"), "the sidebar")).click();
const section = await until(() => document.querySelector("[data-testid=integrations]"), "the integrations");
const hook = () => section.querySelector("[data-agent=claude] .row-sub")?.textContent;
const out = { hookBefore: await until(hook, "Claude Code's hook") };
await tamberly.invoke("agents_install", { id: "claude" });
const sound = document.querySelector("#notice-sound");
sound.focus();
await press("F5");
out.hookAfter = await settled(hook, (h) => h.startsWith("Hook installed"));
out.focused = document.activeElement === sound;
return out;
