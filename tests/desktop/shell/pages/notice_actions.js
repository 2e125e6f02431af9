// installed: yes
// stdout: {"approve":{"id":"n1","action":"allow","machineId":"m","workspaceId":"w","paneId":"p"},"done":{"id":"n2","action":"open","machineId":"m","workspaceId":"w","paneId":"p2"},"screen":"workspaces"}
// host: notify sound: 2 message-new-instant
// From an installed prefix a notice carries its actions, and the answer reaches the main page,
// which goes to the workspaces.
for (let i = 0; i < 400 && document.body.dataset.chrome !== "ready"; i++) await new Promise((r) => setTimeout(r, 50));
const answers = [];
const two = new Promise((resolve) =>
  tamberly.listen("notice-action", (e) => {
    answers.push(e.payload);
    if (answers.length === 2) resolve();
  }),
);
const base = { title: "Agent waits", thread: "t", machineId: "m", workspaceId: "w" };
await tamberly.invoke("notice_post", { n: { ...base, id: "n1", kind: "approve", body: "Run ls? [auto:allow]", paneId: "p" } });
await tamberly.invoke("notice_post", { n: { ...base, id: "n2", body: "Done [auto:default]", paneId: "p2", sound: "Ping" } });
await two;
for (let i = 0; i < 400 && document.body.dataset.screen !== "workspaces"; i++) await new Promise((r) => setTimeout(r, 50));
return { approve: answers[0], done: answers[1], screen: document.body.dataset.screen };
