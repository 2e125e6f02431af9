// host: host: label key:Return
// stdout: {"screen":"devices","outcome":"code"}
// "Pair a device" on the welcome screen, pressed with the keyboard, goes to the devices and starts
// the pairing there at once and shows the code (the session names no user: the password
// database does).
const welcome = await until(() => document.querySelector("[data-testid=welcome]"), "the welcome screen");
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const step = (text) => [...welcome.querySelectorAll(".welcome-step button")].find((b) => b.textContent === text);
step("Pair a device").focus();
await tamberly.invoke("tray_set", { face: "idle", title: "key:Return", tooltip: "Quillmore" });
const pairing = await until(() => document.querySelector("[data-testid=pairing]"), "the pairing section");
const idle = () => [...pairing.querySelectorAll("button")].some((b) => b.textContent.trim() === "Pair a device");
await until(() => !idle() || pairing.querySelector(".error-row"), "the pairing to start");
return { screen: document.body.dataset.screen, outcome: idle() ? pairing.querySelector(".error-row .error-text").textContent : "code" };
