// stdout: {"before":"tamberly://localhost/index.html","after":"tamberly://localhost/index.html"}
// Navigation stays on the application's own scheme: the page is not replaced by one elsewhere.
const before = location.href;
location.href = "http://127.0.0.1:9/";
await new Promise((r) => setTimeout(r, 700));
return { before, after: location.href };
