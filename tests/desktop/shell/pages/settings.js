// stdout: {"screen":"settings","shown":true,"soundKept":"Ping","previewAnswers":true,"needsNotices":false}
// Ctrl+, opens the settings; the chosen notice sound is kept, its preview answers with a stop
// button or the command's error text, and a switch turns the needs-you notices off.
// host: host: label key:ctrl+comma
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
await tamberly.invoke("tray_set", { face: "idle", title: "key:ctrl+comma", tooltip: "Quillmore" });
const screen = await until(() => document.querySelector("[data-testid=settings]"), "the settings");
const out = { screen: document.body.dataset.screen, shown: !!screen };
const select = screen.querySelector("#notice-sound");
select.value = "Ping";
select.dispatchEvent(new Event("change", { bubbles: true }));
await until(() => JSON.parse(localStorage.getItem("quillmore.noticeSound")) === "Ping", "the choice to be kept");
out.soundKept = JSON.parse(localStorage.getItem("quillmore.noticeSound"));
[...screen.querySelectorAll("button")].find((b) => b.textContent === "Play").click();
let direct = null;
try { await tamberly.invoke("sound_preview", { name: "Ping" }); } catch (e) { direct = e; }
await tamberly.invoke("sound_stop", {});
out.previewAnswers = await until(() => {
  const shown = screen.querySelector("#settings-notices .error-text");
  if (direct !== null) return shown && shown.textContent === direct;
  return [...screen.querySelectorAll("button")].some((b) => b.textContent === "Stop");
}, "the preview's answer");
const sw = [...screen.querySelectorAll("[role=switch]")][0];
sw.click();
await until(() => sw.getAttribute("aria-checked") === "false", "the switch");
out.needsNotices = JSON.parse(localStorage.getItem("quillmore.notifyNeeds"));
return out;
