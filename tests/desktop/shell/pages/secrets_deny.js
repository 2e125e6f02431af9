// keyring: yes
// agent: secret request NPM_TOKEN --provider generic --purpose publish --wait 60
// agent-out: quillmore: denied
// agent-exit: 1
// stdout: {"agentAnswer":["file"],"requestGone":"No agent is waiting for a secret.","pending":[],"stored":[]}
// Denying an agent's request in the page tells the waiting agent "denied", takes the request off
// the screen and stores nothing.
const request = await until(() => document.querySelector("[data-testid=secrets] [data-request]"), "the agent's request");
[...request.querySelectorAll("button")].find((b) => b.textContent === "Deny").click();
const out = {};
out.agentAnswer = await until(async () => { const k = await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }); return k[0] && k; }, "the agent's answer");
out.requestGone = await until(() => !document.querySelector("[data-request]") && document.querySelector("#secret-requests .empty-line")?.textContent, "the request gone");
out.pending = await tamberly.invoke("secrets_pending", {});
out.stored = await tamberly.invoke("secrets_list", {});
return out;
