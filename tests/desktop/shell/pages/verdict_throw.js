// exit: 1
// stderr: tamberly: test failed: Error: boom
// A throw is the failed verdict.
throw new Error("boom");
