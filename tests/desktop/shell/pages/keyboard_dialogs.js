// repo: yes
// opener: yes
// stdout: {"switcherFocus":"Find a pane","confirmFocus":"Cancel","confirmRing":true,"escapeFocus":"Discard all","escapeFiles":3,"againFocus":"Cancel","cancelFiles":3,"showFocus":"Show changes","stagedFocus":"Stage b.txt","discardedFocus":"Discard c.txt","diffStop":true,"diffOpened":"code -r -g ~/project/a.txt:3","committedFocus":"commit-message","clearedFocus":"chat-provider","screenFocus":"content","keptDialog":"New workspace","keptName":"abcd","keptByGo":"workspaces New workspace abcde"}
// Dialogs with the keyboard alone, pressed for real on the display: the quick switcher opens by
// its shortcut with the focus in its search field and closes with Escape; on the changes screen,
// reached and filled in by keys, a discard's confirmation opens with Enter, takes the focus, and
// closes with Escape (the focus back on its button) or with Enter on Cancel, losing nothing.
// The focus never falls to the page itself: a button keeps it while its action runs, a row staged
// or discarded hands it to the same button of the row that takes its place, and a screen changed
// by its shortcut gives it to the content area. A file's diff is one Tab stop whose lines the
// arrow keys walk, Enter opening the file at the current one in the editor. A button that stays
// off once its action is done hands the focus on: a commit's to the message field, that of a
// conversation cleared through its confirmation to the control after it. The switcher's shortcut
// leaves a dialog that is open as it is, with what was typed in it, and so does a screen's shortcut.
const tabTo = async (match, what) => {
  for (let i = 0; i < 60; i++) {
    if (document.activeElement && match(document.activeElement)) return document.activeElement;
    await press("Tab");
  }
  throw new Error("Tab never reached " + what + ", on " + describe(document.activeElement));
};
const labelled = (text) => (el) => el.tagName === "BUTTON" && el.textContent.trim() === text;
// An open dialog once it holds the focus (it takes it as soon as it has been drawn).
const focusedDialog = () => { const d = document.querySelector("[role=dialog]"); return d && d.contains(document.activeElement) && d; };

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+5", false);
await until(() => document.body.dataset.screen === "workspaces" && document.querySelector("[data-testid=workspaces]"), "the workspaces screen");
await press("ctrl+shift+k", false);
await until(focusedDialog, "the quick switcher with the focus");
out.switcherFocus = document.activeElement.getAttribute("aria-label");
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the switcher to close");

await press("ctrl+8", false);
const screen = await until(() => document.querySelector("[data-testid=changes]"), "the changes screen");
await tabTo((el) => el.closest(".changes-project") && el.tagName === "INPUT", "the project field");
await press("asciitilde slash p r o j e c t");
const show = await tabTo(labelled("Show changes"), "the show button");
await press("Return");
const files = () => screen.querySelectorAll("#changes-unstaged [data-path]").length;
await until(() => files() === 3, "the changed files");
// The button, turned off while the list loads, has the focus again once it is on.
const focusName = (el) => el === document.body ? "body" : el === document.getElementById("content") ? "content"
  : `${el.textContent.trim()}${el.closest("[data-path]") ? " " + el.closest("[data-path]").dataset.path : ""}`;
const shownFocus = await settled(() => document.activeElement, (el) => el === show && !show.disabled, 5);
const showFocus = focusName(shownFocus);
const opener = await tabTo(labelled("Discard all"), "the discard button");
await press("Return");
await until(focusedDialog, "the confirmation with the focus");
out.confirmFocus = document.activeElement.textContent.trim();
out.confirmRing = ringShown(document.activeElement);
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close");
out.escapeFocus = document.activeElement === opener ? opener.textContent.trim() : describe(document.activeElement);
out.escapeFiles = files();
await press("Return");
await until(focusedDialog, "the confirmation again with the focus");
out.againFocus = document.activeElement.textContent.trim();
await press("Return");
await until(() => !document.querySelector("[role=dialog]"), "the confirmation to close on Cancel");
out.cancelFiles = files();
out.showFocus = showFocus;

// Stage the first file: its row leaves the list, and the next file's Stage button has the focus.
const staged = () => screen.querySelectorAll("#changes-staged [data-path]").length;
await tabTo((el) => labelled("Stage")(el) && el.closest("[data-path='a.txt']"), "a.txt's stage button");
await press("Return");
await until(() => staged() === 1, "the staged file");
out.stagedFocus = focusName(await settled(() => document.activeElement, (el) => el !== document.body && !el.disabled, 5));
// Discard b.txt through its confirmation: c.txt, after it, takes the focus.
await tabTo((el) => labelled("Discard")(el) && el.closest("[data-path='b.txt']"), "b.txt's discard button");
await press("Return");
await until(focusedDialog, "the discard confirmation");
await press("Tab");
await press("Return");
await until(() => !document.querySelector("[role=dialog]") && files() === 1, "b.txt to be discarded");
out.discardedFocus = focusName(await settled(() => document.activeElement, (el) => el !== document.body && !el.disabled, 5));

// The staged file's diff: Tab reaches it, End and Up go to its line 3, Enter opens the editor there.
const root = (await tamberly.invoke("changes_status", { cwd: "~/project" })).root;
const opened = async () => {
  const r = await call("file_text", { machine: null, path: root + "/../opened" });
  return r.ok ? r.value.split("\n").filter(Boolean).map((l) => l.split(root).join("~/project")) : [];
};
await tabTo((el) => el.classList.contains("change-path") && el.closest("#changes-staged [data-path='a.txt']"), "a.txt's staged diff");
await press("Return");
await until(() => screen.querySelector(".diff"), "the diff");
const diff = await tabTo((el) => el.classList.contains("diff"), "the diff");
out.diffStop = ringShown(diff);
await press("End Up Return");
out.diffOpened = (await until(async () => (await opened()).find((l) => l.startsWith("code")), "the editor")) ?? null;

// A commit by the keyboard: its button, off once the message is cleared, hands the focus to the
// message field.
await tabTo((el) => el.id === "commit-message", "the commit message");
await press("f i x");
await tabTo(labelled("Commit"), "the commit button");
await press("Return");
await until(() => screen.querySelector("[data-testid=committed]"), "the commit");
const committed = await settled(() => document.activeElement, (el) => el !== document.body, 5);
out.committedFocus = committed.id || focusName(committed);

// The conversation cleared through its confirmation: the Clear history button, off with nothing
// left to clear, hands the focus to the control after it.
await tamberly.invoke("assistant_history_set", { json: { version: 1, provider: "openai", model: "m",
  messages: [{ role: "user", text: "hi" }, { role: "assistant", text: "hello" }] } });
await press("ctrl+9", false);
await until(() => document.querySelector("[data-testid=assistant] .chat-log"), "the saved conversation");
await tabTo(labelled("Clear history"), "the clear button");
await press("Return");
await until(focusedDialog, "the clear confirmation with the focus");
await press("Tab Return");
await until(() => !document.querySelector("[role=dialog]") && !document.querySelector(".chat-log"), "the conversation cleared");
const cleared = await settled(() => document.activeElement, (el) => el !== document.body, 5);
out.clearedFocus = cleared.id || focusName(cleared);

// Another screen by its shortcut while the focus is on this one.
await press("ctrl+5", false);
await until(() => document.querySelector("[data-testid=workspaces]"), "the workspaces screen again");
out.screenFocus = focusName(await settled(() => document.activeElement, (el) => el !== document.body, 5));
// The switcher's shortcut in the new-workspace dialog, a name typed.
await tabTo((el) => el.dataset.testid === "new-workspace", "the new-workspace button");
await press("Return");
await until(focusedDialog, "the new-workspace dialog with the focus");
await press("a b c");
await press("ctrl+shift+k d");
out.keptDialog = document.querySelector("[role=dialog] h2")?.textContent;
out.keptName = document.querySelector("[role=dialog] input")?.value;
await press("ctrl+2 e");
out.keptByGo = [document.body.dataset.screen, document.querySelector("[role=dialog] h2")?.textContent,
  document.querySelector("[role=dialog] input")?.value].join(" ");
await press("Escape");
await until(() => !document.querySelector("[role=dialog]"), "the dialog to close");
return out;
