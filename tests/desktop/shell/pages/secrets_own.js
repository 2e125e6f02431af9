// keyring: yes
// agent: secret request DEPLOY_KEY --provider generic --purpose release --wait 60
// agent-out: saved
// agent-exit: 0
// stdout: {"agent":{"own":false,"timer":true,"askedBy":true},"user":{"own":true,"timer":false,"askedBy":false}}
// A secret the user adds on the secrets screen (its name typed and Return pressed) is shown as
// the user's own, with neither an asking process nor an agent's countdown; an agent's request
// beside it keeps both.
const requestOf = (name) => [...document.querySelectorAll("[data-testid=secrets] [data-request]")]
  .find((r) => r.querySelector(".row-title").textContent === name);
const shows = (r) => ({
  own: r.querySelector(".pill-accent")?.textContent === "Added by you",
  timer: !!r.querySelector(".secret-left"),
  askedBy: [...r.querySelectorAll(".facts dt")].some((d) => d.textContent === "Asked by"),
});
const agentRequest = await until(() => requestOf("DEPLOY_KEY"), "the agent's request");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const field = [...document.querySelectorAll(".inline-form input")][0];
field.focus();
await press("M Y underscore K E Y Return");
const mine = await until(() => requestOf("MY_KEY"), "the user's own request");
const out = { agent: shows(agentRequest), user: shows(mine) };
// The agent is answered so that it ends.
const input = agentRequest.querySelector("input[type=password]");
input.value = "v";
input.dispatchEvent(new Event("input", { bubbles: true }));
const approve = () => [...agentRequest.querySelectorAll("button")].find((b) => b.textContent === "Approve");
await until(() => !approve().disabled, "the approve button");
approve().click();
await until(async () => (await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }))[0], "the agent's answer");
return out;
