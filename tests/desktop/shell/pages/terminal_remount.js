// mulvo: yes
// stdout: {"remounts":12,"viewsCollected":true}
// A terminal view that leaves the screen leaves nothing of itself behind in the page: after the
// workspace screen has been left and shown again a dozen times, the views that went (each with
// its emulator and scrollback) can be collected, all but at most the last.
const REMOUNTS = 12;
let collected = 0;
const gone = new FinalizationRegistry(() => collected++);
await until(() => document.body.dataset.chrome === "ready", "the menu");
(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
await newWorkspace("again");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
let remounts = 0;
for (let i = 0; i < REMOUNTS; i++) {
  gone.register(document.querySelector("[data-testid=terminal] .terminal-host"), i);
  document.querySelector(".nav-item[data-screen=overview]").click();
  await until(() => document.body.dataset.screen === "overview" && !document.querySelector("[data-testid=terminal]"), "the overview");
  document.querySelector(".nav-item[data-screen=workspaces]").click();
  await until(() => document.querySelector("[data-testid=terminal][data-state=open]"), "the terminal to open again");
  remounts++;
}
// Garbage until the collector has run over the views that went; a view still held is never
// collected, however long this goes on.
const viewsCollected = await until(() => {
  let junk = [];
  for (let k = 0; k < 200; k++) junk.push(new Array(10000).fill(k));
  junk = null;
  return collected >= REMOUNTS - 1;
}, "the views that went to be collected").catch(() => false);
return { remounts, viewsCollected };
