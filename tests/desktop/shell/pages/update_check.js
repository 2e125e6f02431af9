// installed: yes
// host: host: label key:ctrl+comma
// host: host: label key:Return
// stdout: {"direct":[["failed","updates are not set up: no public key"]],"settings":{"version":true,"error":"updates are not set up: no public key","enabled":true,"heard":[["failed","updates are not set up: no public key"]]}}
// "Check for updates" is the event "update-check"; the outcome comes back as "update-status". An
// installed copy without an update key says so, and nothing changes. Settings shows the version,
// and its "Check for updates", pressed with the keyboard, starts the check and shows the outcome.
const key = (keys) => tamberly.invoke("tray_set", { face: "idle", title: `key:${keys}`, tooltip: "Quillmore" });
const states = [];
const done = new Promise((resolve) =>
  tamberly.listen("update-status", (e) => {
    states.push([e.payload.state, e.payload.error]);
    if (e.payload.state === "failed" || e.payload.state === "none" || e.payload.state === "installed") resolve();
  }),
);
await tamberly.invoke("plugin:event|emit", { event: "update-check" });
await done;
const direct = [...states];

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await key("ctrl+comma");
const screen = await until(() => document.querySelector("[data-testid=settings]"), "the settings");
const version = await until(() => screen.querySelector("#app-version")?.textContent, "the version");
const button = [...screen.querySelectorAll("button")].find((b) => b.textContent.trim() === "Check for updates");
button.focus();
await key("Return");
const error = await until(() => screen.querySelector("#settings-updates .error-row .error-text")?.textContent, "the outcome");
await until(() => !button.disabled, "the button again");
return {
  direct,
  settings: { version: version === await tamberly.invoke("plugin:app|version", {}), error, enabled: !button.disabled,
              heard: states.slice(direct.length) },
};
