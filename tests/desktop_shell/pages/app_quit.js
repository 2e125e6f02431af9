// stdout: null
// app_quit ends the program through the normal exit, with status 0.
return await tamberly.invoke("app_quit", {});
