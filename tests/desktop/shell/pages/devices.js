// stdout: {"grid":true,"pairing":true}
// The devices grid has this computer's column and row, or the catalogue's failure in its own
// words where no multiplexer is installed; pairing from the page shows the code and withdraws the
// offer on cancel, or shows why no offer could be made, in the command's words.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
await until(() => document.querySelector("[data-screen=devices]"), "the sidebar");
document.querySelector("[data-screen=devices]").click();
const out = {};
let listed;
try { listed = await tamberly.invoke("devices_list", {}); } catch (e) { listed = { error: e }; }
if (listed.error !== undefined) {
  out.grid = !!await until(() => { const t = document.querySelector("[data-testid=devices] .error-text"); return t && t.textContent === listed.error; }, "the failure");
} else {
  const grid = await until(() => document.querySelector("[data-testid=devices-grid]"), "the grid");
  const columns = [...grid.querySelectorAll("thead th[data-machine]")].map((th) => th.dataset.machine);
  out.grid = columns[0] === "local" && columns.length === listed.machines.length &&
    grid.querySelector("tr[data-device=this] td[data-machine=local] .chip").textContent === "This computer" &&
    !grid.querySelector("tr[data-device=this] .actions button");
}

// What the command answers here decides what the page must show.
let direct;
try { direct = await tamberly.invoke("pair_start", {}); } catch (e) { direct = { error: e }; }
if (direct.payload) await tamberly.invoke("pair_cancel", {});
const pairing = document.querySelector("[data-testid=pairing]");
button(pairing, "Pair a device").click();
if (direct.error !== undefined) {
  out.pairing = !!await until(() => { const t = pairing.querySelector(".error-text"); return t && t.textContent === direct.error; }, "the failure");
} else if (!direct.payload) {
  out.pairing = !!await until(() => button(pairing, "Network settings"), "the missing network");
} else {
  await until(() => pairing.querySelector("img.qr"), "the code");
  button(pairing, "Cancel").click();
  out.pairing = !!await until(() => button(pairing, "Pair a device"), "the offer withdrawn");
}
return out;
