// first: yes
// stderr: app.sock: another Quillmore is serving app.sock
// stdout: ["storage_unavailable",true]
// A second instance runs with its own windows but no app socket and no secrets broker.
let status;
try {
  status = await tamberly.invoke("secrets_backend_status", {});
} catch (e) {
  status = e;
}
return [status, await tamberly.invoke("plugin:window|is_visible", { label: "main" })];
