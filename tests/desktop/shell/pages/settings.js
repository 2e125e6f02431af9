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
// The page's answer as it comes: its Stop button stays only for the sound's length, so it is
// read before the same call is made here to learn what the page should have shown.
const answer = await until(() => {
  const shown = screen.querySelector("#settings-notices .error-text");
  if (shown) return { error: shown.textContent };
  return [...screen.querySelectorAll("button")].some((b) => b.textContent === "Stop") ? { playing: true } : null;
}, "the preview's answer");
let direct = null;
try { await tamberly.invoke("sound_preview", { name: "Ping" }); } catch (e) { direct = e; }
await tamberly.invoke("sound_stop", {});
out.previewAnswers = direct === null ? answer.playing === true : answer.error === direct;
const sw = [...screen.querySelectorAll("[role=switch]")][0];
sw.click();
await until(() => sw.getAttribute("aria-checked") === "false", "the switch");
out.needsNotices = JSON.parse(localStorage.getItem("quillmore.notifyNeeds"));
return out;
