// Chooses the view by the query: "tray" and "island" inside the shell, the main view otherwise.
import { inShell } from "./api.js";

const query = new URLSearchParams(location.search);
const root = document.getElementById("app");

let view;
if (inShell && query.has("tray")) view = import("./tray.js");
else if (inShell && query.has("island")) view = import("./island.js");
else view = import("./main.js");

view.then((m) => m.mount(root)).catch((e) => {
  root.textContent = "Quillmore could not start: " + String(e);
});
