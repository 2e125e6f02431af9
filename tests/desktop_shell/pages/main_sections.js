// stdout: [["accounts","Accounts"],["quota","Quota"],["usage","Usage"],["machines","Machines"]]
// The main view shows its four sections, each with its command's data or its error text.
const ids = ["accounts", "quota", "usage", "machines"];
await until(() => ids.every((id) => {
  const s = document.getElementById(id);
  return s && s.dataset.state !== "loading";
}), "the sections");
for (const id of ids) {
  const s = document.getElementById(id);
  const body = s.querySelector(".body");
  if (!body || body.textContent.trim() === "") throw new Error(id + " shows nothing");
  if (s.dataset.state === "error" && !s.querySelector(".error").textContent)
    throw new Error(id + " failed without a text");
}
await until(() => document.body.dataset.chrome, "menu_set and tray_set");
if (document.body.dataset.chrome !== "ready")
  throw new Error("menu or icon: " + document.getElementById("status").textContent);
return ids.map((id) => [id, document.querySelector("#" + id + " h2").textContent]);
