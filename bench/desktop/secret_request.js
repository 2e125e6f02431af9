// keyring: yes
// agent: secret request BENCH_TOKEN --provider github --purpose bench --wait 30
// From an agent's `quillmore secret request` (the start of its process) to the request painted
// in the page, in milliseconds; the request is then denied so that the agent ends. Run through
// tests/desktop/shell/run_page_test by bench/desktop/run.sh.
const find = () => document.querySelector("[data-testid=secrets] [data-request]");
const request = find() || await new Promise((resolve) => {
  const watch = new MutationObserver(() => {
    if (find()) {
      watch.disconnect();
      resolve(find());
    }
  });
  watch.observe(document.body, { childList: true, subtree: true });
});
await new Promise((r) => requestAnimationFrame(r));
const shownAt = Date.now();
const asked = Number(await tamberly.invoke("file_text", { path: "~/agent.asked" }));
[...request.querySelectorAll("button")].find((b) => b.textContent === "Deny").click();
await until(async () => (await tamberly.invoke("path_kinds", { paths: ["~/agent.done"] }))[0], "the agent's end");
return shownAt - asked;
