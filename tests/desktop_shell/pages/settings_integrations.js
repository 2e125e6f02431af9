// mulvo: yes
// stdout: ["Not found on this computer",true,true]
// Settings on the built multiplexer in a fresh home: Claude Code's hook is listed, and its
// install, which this multiplexer build refuses, shows the command's refusal word for word under
// the row; the command-line program is linked into ~/.local/bin, and linking again answers the
// same link.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
(await until(() => document.querySelector(".nav-item[data-screen=settings]"), "the sidebar")).click();
const section = await until(() => document.querySelector("[data-testid=integrations]"), "the integrations");
const claude = await until(() => section.querySelector("[data-agent=claude]"), "Claude Code's hook");
const out = [claude.querySelector(".row-sub").textContent];
button(claude, "Install").click();
const shown = await until(() => section.querySelector("[data-agent=claude] .error-text"), "the refusal");
const direct = await call("agents_install", { id: "claude" });
out.push(!direct.ok && shown.textContent === direct.value);

const cli = section.querySelector("[data-testid=cli-install]");
button(cli, "Install").click();
const linked = await until(() => /^Linked at (.*)$/.exec(cli.querySelector(".row-sub").textContent), "the link");
out.push(linked[1].endsWith("/.local/bin/quillmore") && linked[1] === (await call("cli_install")).value);
return out;
