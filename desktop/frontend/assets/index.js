// Chooses the view by the query: "tray" and "island" inside the shell, the main view otherwise.
import { inShell } from "./api.js";

const query = new URLSearchParams(location.search);
const root = document.getElementById("app");

let name = "main";
if (inShell && query.has("tray")) name = "tray";
else if (inShell && query.has("island")) name = "island";

// The view's name lands on the body once it is drawn.
import(`./${name}.js`).then((m) => {
  const drawn = m.mount(root);
  document.body.dataset.view = name;
  return drawn;
}).catch((e) => {
  root.textContent = "Quillmore could not start: " + String(e);
});
