// stdout: null
// host: notify: 1 Agent waits | Pane 3 · Run ls? | []
// Outside an installed prefix a notice is plain: "subtitle · body", no actions.
return await tamberly.invoke("notice_post", {
  n: { id: "n1", kind: "approve", title: "Agent waits", subtitle: "Pane 3", body: "Run ls?",
       thread: "t", machineId: "m", workspaceId: "w", paneId: "p" },
});
