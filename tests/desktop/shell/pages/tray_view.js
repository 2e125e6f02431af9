// window: tray
// fixture: yes
// stdout: {"sections":["Quota"],"account":"Codex","meters":["62% left","14% left"],"fits":true,"buttons":["Open Quillmore","Quit"]}
// The tray window shows the active account's quota meters within its 320 px, and the way to the
// main window and out.
await until(() => document.body.dataset.view === "tray", "the tray view");
await until(() => document.querySelector(".tray-account .meter"), "the meters");
return {
  sections: [...document.querySelectorAll(".tray-section h2")].map((h) => h.textContent),
  account: document.querySelector(".tray-account .row-title").textContent,
  meters: [...document.querySelectorAll(".tray-account .meter-value")].map((v) => v.textContent),
  fits: [...document.querySelectorAll(".tray *")].every((e) => e.getBoundingClientRect().right <= 320.5) &&
    document.documentElement.scrollWidth <= 320,
  buttons: [...document.querySelectorAll(".tray-foot button")].map((b) => b.textContent),
};
