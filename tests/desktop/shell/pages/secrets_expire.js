// program: test-app
// keyring: yes
// agent: secret request DEPLOY_KEY --provider generic --purpose release --wait 60
// agent-out: quillmore: expired
// agent-exit: 1
// stdout: {"request":["DEPLOY_KEY","Other","release"],"timeLeft":true,"agentAnswer":["file"],"requestGone":"No agent is waiting for a secret.","pending":[],"stored":[]}
// A request nobody answers: it shows with the time it has left, then its lifetime passes (the
// broker's clock moves ahead); the waiting agent hears "expired" and the request leaves the
// screen without anything stored.
const request = await until(() => document.querySelector("[data-testid=secrets] [data-request]"), "the agent's request");
const fact = (label) => [...request.querySelectorAll(".facts div")].find((d) => d.querySelector("dt").textContent === label).querySelector("dd").textContent;
const out = {};
out.request = [request.querySelector(".row-title").textContent, request.querySelector(".pill").textContent, fact("Purpose")];
out.timeLeft = /^\d min \d\d s left$/.test(request.querySelector(".secret-left").textContent);
await tamberly.invoke("tray_set", { face: "idle", title: "clock:skip", tooltip: "Quillmore" });
out.agentAnswer = await until(async () => { const k = await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }); return k[0] && k; }, "the agent's answer");
out.requestGone = await until(() => !document.querySelector("[data-request]") && document.querySelector("#secret-requests .empty-line")?.textContent, "the request gone");
out.pending = await tamberly.invoke("secrets_pending", {});
out.stored = await tamberly.invoke("secrets_list", {});
return out;
