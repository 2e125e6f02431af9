// window: tray
// mulvo: yes
// sshd: yes
// stdout: {"row":"Open","gone":true,"focus":"main.tray-body \"Agents and quota\""}
// A row of the tray window that goes when its data is read again hands the keyboard on instead of
// dropping it to the page: with the focus on the Open button of an agent that needs the user (on
// the paired machine), that machine's multiplexer stops, and once the tray has read again the
// focus is on the nearest control still there.
const SSH = 40;
await until(() => document.body.dataset.view === "tray", "the tray view");
await tamberly.invoke("tray_set", { face: "idle", title: "activate:800,0#1", tooltip: "Quillmore" });
await until(() => tamberly.invoke("plugin:window|is_focused", { label: "tray" }), "the focus on the tray");
await paired("workspace w");
await paired("agent w");
// The tray reads its data whenever its window gains the focus; the case asks for that reading
// again while it waits for the paired machine.
const readAgain = () => window.dispatchEvent(new Event("focus"));
const openButton = () => document.querySelector(".tray-section[aria-label='Agents that need you'] button");
await until(() => { readAgain(); return openButton(); }, "the agent that needs the user", SSH);
const out = {};
for (let i = 0; i < 20 && document.activeElement !== openButton(); i++) await press("Tab");
out.row = document.activeElement.textContent.trim();
await paired("stop");
out.gone = !!await until(() => { readAgain(); return !openButton(); }, "the agent's row to go", SSH);
const el = await settled(() => document.activeElement, (a) => a && a !== document.body, 5);
out.focus = el && el !== document.body ? describe(el) : "body";
return out;
