// mulvo: yes
// sshd: self
// device: Page phone
// stdout: {"request":"Page phone","fingerprint":true,"gridName":"Page phone","gridChip":"Authorized","listed":true,"oneTimeKeyLeft":false}
// Pairing through the page against the loopback sshd: the code the page shows is scanned from
// the display by a device, which logs in with its one-time key; the device's request appears
// with its name and fingerprint, and accepting it for this computer puts the device in the grid,
// authorized here, with its key installed and the one-time key gone.
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
(await until(() => document.querySelector("[data-screen=devices]"), "the sidebar")).click();
const pairing = await until(() => document.querySelector("[data-testid=pairing]"), "the pairing section");
button(pairing, "Pair a device").click();
await until(() => pairing.querySelector("img.qr"), "the code");
// The device scans the display and logs in over SSH.
const request = await until(() => pairing.querySelector("[data-testid=pair-request]"), "the device's request", 40);
const fp = request.querySelector(".mono").textContent;
const out = { request: request.querySelector("strong").textContent, fingerprint: fp.startsWith("SHA256:") };
button(request, "Accept").click();
await until(() => button(pairing, "Pair a device"), "the pairing to end");
// The device finishes its own half after the decision; the grid follows it there.
const row = await until(() => {
  const r = document.querySelector(`[data-testid=devices-grid] tr[data-device="${fp}"]`);
  return r && r.querySelector("td[data-machine=local] .chip").textContent === "Authorized" && r;
}, "the device authorized in the grid");
out.gridName = row.querySelector(".cell-title").textContent;
out.gridChip = row.querySelector("td[data-machine=local] .chip").textContent;
const grid = await tamberly.invoke("devices_list", {});
out.listed = grid.devices.some((d) => d.fp === fp && d.chips.local === "authorized");
// No one-time key is left to log in with.
out.oneTimeKeyLeft = (await tamberly.invoke("pair_poll", {})) !== null;
return out;
