// stdout: null
// host: notify: 1 Agent waits | Pane 3 · Run ls? | []
// host: notify sound: 1 complete
// Outside an installed prefix a notice is plain: "subtitle · body", no actions; the chosen sound
// goes by its theme name.
return await tamberly.invoke("notice_post", {
  n: { id: "n1", kind: "approve", title: "Agent waits", subtitle: "Pane 3", body: "Run ls?", sound: "Glass",
       thread: "t", machineId: "m", workspaceId: "w", paneId: "p" },
});
