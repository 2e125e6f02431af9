// keyring: yes
// agent: secret request NPM_TOKEN --provider generic --purpose publish --wait 60
// agent-out: quillmore: denied
// agent-exit: 1
// stdout: [["file"],"No agent is waiting for a secret.",[],[]]
// Denying an agent's request in the page tells the waiting agent "denied", takes the request off
// the screen and stores nothing.
const request = await until(() => document.querySelector("[data-testid=secrets] [data-request]"), "the agent's request");
[...request.querySelectorAll("button")].find((b) => b.textContent === "Deny").click();
const out = [];
out.push(await until(async () => { const k = await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }); return k[0] && k; }, "the agent's answer"));
out.push(await until(() => !document.querySelector("[data-request]") && document.querySelector("#secret-requests .empty-line")?.textContent, "the request gone"));
out.push(await tamberly.invoke("secrets_pending", {}));
out.push(await tamberly.invoke("secrets_list", {}));
return out;
