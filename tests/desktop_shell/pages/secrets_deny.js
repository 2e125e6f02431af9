// keyring: yes
// agent: secret request NPM_TOKEN --provider generic --purpose publish --wait 60
// agent-out: denied
// stdout: [["file"],[],[]]
// Denying an agent's request in the page tells the waiting agent "denied" and stores nothing.
const request = await until(() => document.querySelector("[data-testid=secrets] [data-request]"), "the agent's request");
[...request.querySelectorAll("button")].find((b) => b.textContent === "Deny").click();
const out = [];
out.push(await until(async () => { const k = await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }); return k[0] && k; }, "the agent's answer"));
out.push(await tamberly.invoke("secrets_pending", {}));
out.push(await tamberly.invoke("secrets_list", {}));
return out;
