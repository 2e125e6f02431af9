// The verdict comes once the background threads have settled into their pauses; the program then
// ends through its ordinary exit, which the bench times from the verdict to the process's end.
await new Promise((r) => setTimeout(r, 3000));
return "ready";
