// installed: yes
// stdout: [["failed","updates are not set up: no public key"]]
// "Check for updates" is the event "update-check"; the outcome comes back as "update-status". An
// installed copy without an update key says so, and nothing changes.
const states = [];
const done = new Promise((resolve) =>
  tamberly.listen("update-status", (e) => {
    states.push([e.payload.state, e.payload.error]);
    if (e.payload.state === "failed" || e.payload.state === "none" || e.payload.state === "installed") resolve();
  }),
);
await tamberly.invoke("plugin:event|emit", { event: "update-check" });
await done;
return states;
