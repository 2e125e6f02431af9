// keyring: yes
// agent: secret request GH_TOKEN --provider github --purpose deploy --wait 60
// agent-out: saved
// agent-exit: 0
// stdout: {"screen":true,"request":["GH_TOKEN","GitHub","deploy"],"agentAnswer":["file"],"stored":["GH_TOKEN"],"allowed":["github_user"],"valueOnPage":false,"confirmNames":true,"afterDelete":[]}
// An agent's request brings the secrets screen forward with its name, provider and purpose; the
// value typed there is stored in the real keyring with the chosen permission and the waiting
// agent hears "saved"; the page keeps no copy of the value; a delete asks first.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
const VALUE = "ghp_pageTestValue1234567890";
const out = {};
const request = await until(() => document.querySelector("[data-testid=secrets] [data-request]"), "the agent's request");
out.screen = document.body.dataset.screen === "secrets" || !!document.querySelector("[data-testid=secrets]");
out.request = [request.querySelector(".row-title").textContent, request.querySelector(".pill").textContent,
          [...request.querySelectorAll(".facts div")].find((d) => d.querySelector("dt").textContent === "Purpose").querySelector("dd").textContent];
const input = request.querySelector("input[type=password]");
input.value = VALUE;
input.dispatchEvent(new Event("input", { bubbles: true }));
request.querySelector("input[type=checkbox][value=github_user]").click();
await until(() => !button(request, "Approve").disabled, "the approve button");
button(request, "Approve").click();
out.agentAnswer = await until(async () => { const k = await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }); return k[0] && k; }, "the agent's answer");
const row = await until(() => document.querySelector("#secret-saved [data-secret=GH_TOKEN]"), "the saved secret");
const list = await tamberly.invoke("secrets_list", {});
out.stored = list.map((s) => s.name);
out.allowed = (await tamberly.invoke("secrets_info", { secretId: list[0].id })).allowed_operations;
out.valueOnPage = document.documentElement.outerHTML.includes(VALUE) || [...document.querySelectorAll("input")].some((i) => i.value === VALUE);
button(row, "Delete").click();
const dialog = await until(() => document.querySelector(".dialog"), "the confirm");
out.confirmNames = dialog.textContent.includes("GH_TOKEN");
button(dialog, "Delete").click();
await until(() => !document.querySelector("#secret-saved [data-secret]"), "the delete");
out.afterDelete = await tamberly.invoke("secrets_list", {});
return out;
