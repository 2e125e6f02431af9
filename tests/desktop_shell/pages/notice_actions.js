// installed: yes
// stdout: [{"id":"n1","action":"allow","machineId":"m","workspaceId":"w","paneId":"p"},{"id":"n2","action":"open","machineId":"m","workspaceId":"w","paneId":"p2"}]
// From an installed prefix a notice carries its actions, and the answer reaches the main page.
const answers = [];
const two = new Promise((resolve) =>
  tamberly.listen("notice-action", (e) => {
    answers.push(e.payload);
    if (answers.length === 2) resolve();
  }),
);
const base = { title: "Agent waits", thread: "t", machineId: "m", workspaceId: "w" };
await tamberly.invoke("notice_post", { n: { ...base, id: "n1", kind: "approve", body: "Run ls? [auto:allow]", paneId: "p" } });
await tamberly.invoke("notice_post", { n: { ...base, id: "n2", body: "Done [auto:default]", paneId: "p2" } });
await two;
return answers;
