// mulvo: yes
// opener: yes
// stdout: {"url":"xdg-open https://example.com/docs","file":"code -r -g ~/lk/notes.txt:3","folder":"xdg-open ~/lk","missing":false,"plainClick":"nothing"}
// On the built multiplexer, with the pointer on the display: in a workspace terminal, Ctrl+click
// on a web address opens it in the browser, on a file path that exists (with its line) in the
// editor, on a folder in the file manager; a path that does not exist is no link, and a plain
// click opens nothing. (The multiplexer's frames carry no hyperlinks of their own: what a
// hyperlink opens is the unit tests' part.)
const host = (title) => tamberly.invoke("tray_set", { face: "idle", title, tooltip: "Quillmore" });
let asked = 0;
let home = null;
// The lines the stand-in openers wrote, the home written "~".
const opened = async () => {
  const r = await call("file_text", { machine: null, path: home + "/opened" });
  return r.ok ? r.value.split("\n").filter(Boolean).map((l) => l.split(home).join("~")) : [];
};

await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
await newWorkspace("links");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");

terminalPaste("echo home=$HOME\n");
home = (await until(() => terminalLines().map((l) => l.trim()).find((l) => l.startsWith("home=/")), "the home")).slice(5);
terminalPaste("mkdir -p ~/lk && echo hi > ~/lk/notes.txt && clear && echo 'docs: https://example.com/docs, ~/lk/notes.txt:3 ~/lk ~/lk/gone.txt'\n");
await until(() => terminalLines().some((l) => l.startsWith("docs:")), "the output");

// The middle of the text `word` on the row that starts with `start`, in the window's coordinates
// (below the menu bar).
const spot = (start, word) => {
  const row = [...document.querySelectorAll("[data-testid=terminal] .xterm-rows > div")].find((d) => d.textContent.startsWith(start));
  let at = row.textContent.indexOf(word) + Math.floor(word.length / 2);
  const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (at < n.length) {
      const range = document.createRange();
      range.setStart(n, at);
      range.setEnd(n, at + 1);
      const r = range.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2 + window.outerHeight - window.innerHeight)];
    }
    at -= n.length;
  }
  throw new Error("no " + word + " on the row " + start);
};
const pointer = () => document.querySelector("[data-testid=terminal] .xterm-cursor-pointer") !== null;
// Moves the pointer there; gives whether a link lies under it once the terminal has looked.
const hover = async (start, word) => {
  const [x, y] = spot(start, word);
  await host(`move:${x},${y}#${++asked}`);
  await new Promise((r) => setTimeout(r, 500)); // the motion and the path lookups to land; a late one fails below
  return pointer();
};
const ctrlClick = async (start, word) => {
  await until(() => hover(start, word), "a link under " + word);
  const before = (await opened()).length;
  await host(`ctrlclick#${++asked}`);
  return await until(async () => (await opened())[before], "what " + word + " opens");
};

const out = {};
out.url = await ctrlClick("docs:", "example.com/docs");
out.file = await ctrlClick("docs:", "notes.txt");
out.folder = await ctrlClick("docs:", "~/lk ");
out.missing = await hover("docs:", "gone.txt");
await until(() => hover("docs:", "example.com/docs"), "the address again");
const before = (await opened()).length;
await host(`click:1#${++asked}`);
await new Promise((r) => setTimeout(r, 1000)); // an opener that would start has written by then
out.plainClick = (await opened())[before] ?? "nothing";
return out;
