// window: tray
// stdout: ["Quota","Machines"]
// The tray view shows quota and machines.
const view = async (name) => {
  for (let i = 0; i < 400 && document.body.dataset.view !== name; i++)
    await new Promise((r) => setTimeout(r, 50));
  if (document.body.dataset.view !== name) throw new Error("the " + name + " view did not show");
};
await view("tray");
for (let i = 0; i < 400 && document.querySelectorAll("section[data-state=loading]").length; i++)
  await new Promise((r) => setTimeout(r, 50));
if (document.querySelectorAll("section[data-state=loading]").length) throw new Error("still loading");
return [...document.querySelectorAll("section h2")].map((h) => h.textContent);
