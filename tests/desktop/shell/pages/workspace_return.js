// mulvo: yes
// installed: yes
// stdout: {"noticeOpensWorkspaces":true,"watching":true,"watchedTyped":false,"screenAfterReload":true,"typedAfterReload":"back-16"}
// Coming back to a pane: a notice about it opens its terminal on the workspace screen; watching
// shows the pane without typing into it, and taking over types again; after a page reload the
// same pane's terminal opens again with what it showed, and takes typing.
const SAVED = "walk.workspace_return";
// A command's output painted: a row with `text` that is not the typed command line.
const ran = (text) => terminalLines().some((l) => l.includes(text) && !l.includes("$(("));
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const terminal = (pane) => document.querySelector(`[data-testid=terminal][data-pane="${pane}"][data-state=open]`);
// Watches the open terminal from now on: true once it has opened again (its state went from
// "opening" back to "open", so typing reaches the new connection).
const reopening = () => {
  const view = document.querySelector("[data-testid=terminal]");
  let done = false;
  const seen = new MutationObserver((records) => {
    if (records.some((r) => r.oldValue === "opening") && view.dataset.state === "open") {
      done = true;
      seen.disconnect();
    }
  });
  seen.observe(view, { attributes: true, attributeFilter: ["data-state"], attributeOldValue: true });
  return () => done;
};

if ((await tamberly.invoke("test:run", {})) === 1) {
  const out = {};
  const made = await tamberly.invoke("mulvo_call", { machine: null, method: "workspace.create", params: { label: "back" } });
  const pane = made.root_pane.pane_id;
  sessionStorage.setItem(SAVED + ".pane", pane);
  // The notice's own action, chosen on the notification, goes to its pane.
  await tamberly.invoke("notice_post", {
    n: { id: "n1", title: "Shell", body: "Look here [auto:default]", thread: "t", machineId: "local",
         workspaceId: made.workspace.workspace_id, paneId: pane },
  });
  await until(() => terminal(pane), "the notice's pane to open");
  await until(() => /[#$]/.test(terminalText()), "the shell prompt");
  out.noticeOpensWorkspaces = document.body.dataset.screen === "workspaces";

  // Watching: the view opens again without input, and what is typed there goes nowhere.
  const mode = (label) => button(document.querySelector("[role=radiogroup][aria-label='Terminal mode']"), label).click();
  let opened = reopening();
  mode("Watch");
  await until(opened, "the terminal to watch");
  out.watching = !!document.querySelector("[data-testid=terminal] .terminal-mode")?.textContent.includes("Watching");
  terminalPaste("echo watched-$((1+1))\n");
  // Taking over types again; the watched line, typed first, would have run first.
  opened = reopening();
  mode("Take over");
  await until(opened, "the terminal taken over");
  terminalPaste("echo taken-$((3*3))\n");
  // Read from the pane itself: this step checks what reaches the shell, not how the view repaints
  // right after the pane was resized to it.
  const paneText = async () => (await call("mulvo_call", {
    machine: null, method: "pane.read_passive",
    params: { pane_id: pane, source: "recent", lines: 60, format: "text", strip_ansi: true },
  })).value?.read?.text ?? "";
  await until(async () => (await paneText()).split("\n").some((l) => l.trim() === "taken-9"), "the command's output");
  out.watchedTyped = (await paneText()).includes("watched-2");
  sessionStorage.setItem(SAVED, JSON.stringify(out));
  await tamberly.invoke("test:again", {});
  location.reload();
  await forever();
}

// After the reload: the same pane opens again with its screen, and takes typing.
const out = JSON.parse(sessionStorage.getItem(SAVED));
const pane = sessionStorage.getItem(SAVED + ".pane");
(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
await until(() => terminal(pane), "the pane's terminal again");
await until(() => ran("taken-9"), "the pane's screen again");
out.screenAfterReload = true;
terminalPaste("echo back-$((4*4))\n");
await until(() => ran("back-16"), "the command's output after the reload");
out.typedAfterReload = "back-16";
return out;
