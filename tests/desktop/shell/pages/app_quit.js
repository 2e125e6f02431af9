// exit: 0
// app_quit ends the program through the normal exit, with status 0, before any verdict.
return await tamberly.invoke("app_quit", {});
