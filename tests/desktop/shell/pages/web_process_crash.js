// stdout: {"run":2,"view":"main"}
// host: notify: 1 Quillmore reloaded its window | A page stopped working and was loaded again. | []
// stderr: tamberly: window main: page loaded again
// A web process that ends (killed here, as a crash ends it) leaves no window that no longer
// answers: its page loads again and starts as ever, and the user is told in one notice.
if ((await tamberly.invoke("test:run", {})) === 1) {
  await until(() => document.body.dataset.view, "the main view");
  await tamberly.invoke("test:again", {});
  await tamberly.invoke("test:kill_web_process", {});
  await forever();
}
return {
  run: await tamberly.invoke("test:run", {}),
  view: await until(() => document.body.dataset.view, "the main view"),
};
