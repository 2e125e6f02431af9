// mulvo: yes
// Ten terminals opened as the workspace screen allows (one view at a time): ten workspaces made
// one after another, each opening its pane's terminal, with 1000 lines printed in each. After the
// tenth the page tells bench/desktop/ten_terminals.py, which measures the memory, by a file the
// pane's shell makes, and waits for its answer the same way. Run by bench/desktop/run.sh.
const rows = () => document.querySelector("[data-testid=terminal] .xterm-rows");
const shown = (text) => terminalLines().some((l) => l.trim() === text);

(await until(() => document.querySelector(".nav-item[data-screen=workspaces]"), "the sidebar")).click();
const screen = await until(() => document.querySelector("[data-testid=workspaces]"), "the workspace screen");
let pane = null;
for (let i = 1; i <= 10; i++) {
  screen.querySelector("[data-testid=new-workspace]").click();
  const name = await until(() => document.querySelector(".dialog input"), "the new-workspace dialog");
  name.value = `ten-${i}`;
  name.dispatchEvent(new Event("input", { bubbles: true }));
  (await until(() => document.querySelector("[data-testid=create-workspace]"), "the create button")).click();
  const view = await until(() => {
    const v = document.querySelector("[data-testid=terminal][data-state=open]");
    return v && v.dataset.pane !== pane ? v : null;
  }, `terminal ${i} to open`);
  pane = view.dataset.pane;
  await until(() => /[#$]/.test(rows()?.textContent ?? ""), `the shell prompt of terminal ${i}`);
  terminalPaste(`seq 1 1000; echo LINES-$((${i}*2))\n`);
  await until(() => shown(`LINES-${i * 2}`), `the output of terminal ${i}`);
}
terminalPaste("touch ~/.bench-ten; until [ -e ~/.bench-go ]; do sleep 0.1; done; echo GO-$((1+1))\n");
await until(() => shown("GO-2"), "the measure", 30);
return "measured";
