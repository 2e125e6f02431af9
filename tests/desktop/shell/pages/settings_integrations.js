// mulvo: yes
// stdout: {"hookBefore":"Not found on this computer","hookAfter":"Hook installed (v1)","hookListed":true,"hookError":null,"cliLinked":true}
// Settings on the built multiplexer in a fresh home: Claude Code's hook is listed as missing;
// Install puts it in ~/.claude/settings.json, and the row then
// says it is installed with the hook's version; the command-line program is linked into
// ~/.local/bin, and linking again answers the same link.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
(await until(() => document.querySelector(".nav-item[data-screen=settings]"), "the sidebar")).click();
const section = await until(() => document.querySelector("[data-testid=integrations]"), "the integrations");
const claude = await until(() => section.querySelector("[data-agent=claude]"), "Claude Code's hook");
const out = { hookBefore: claude.querySelector(".row-sub").textContent };
const settings = (await call("agents_list")).value.find((a) => a.id === "claude").path;
button(claude, "Install").click();
const installed = await until(() => {
  const row = section.querySelector("[data-agent=claude]");
  return row && !button(row, "Install") && row.querySelector(".row-sub").textContent;
}, "the installed hook");
const listed = (await call("agents_list")).value.find((a) => a.id === "claude");
out.hookAfter = installed;
out.hookListed = listed.hook === "current" && listed.path === settings && settings.endsWith("/.claude/settings.json");
out.hookError = section.querySelector("[data-agent=claude] .error-text")?.textContent ?? null;

const cli = section.querySelector("[data-testid=cli-install]");
button(cli, "Install").click();
const linked = await until(() => /^Linked at (.*)$/.exec(cli.querySelector(".row-sub").textContent), "the link");
out.cliLinked = linked[1].endsWith("/.local/bin/quillmore") && linked[1] === (await call("cli_install")).value;
return out;
