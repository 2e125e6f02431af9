// mulvo: yes
// stdout: {"opened":"image-viewer","count":"1 of 2","tabbed":"Next image","stepped":"2 of 2","focusAfterLast":"image-viewer","closed":true,"focusBack":true}
// The viewer of a terminal's staged images with the keyboard alone, pressed for real on the
// display: Enter on a thumbnail opens it with the focus on the image; Enter on Next steps to the
// last image, and the focus, leaving the button that turns off there, goes to the image rather
// than out of the dialog; Escape then closes the viewer, the focus back on the thumbnail.
const name = (el) => el === document.body ? "body" : el.dataset.testid ?? (el.getAttribute("aria-label") ?? el.textContent).trim();
const viewer = () => document.querySelector("[data-testid=image-viewer]");
const count = () => document.querySelector(".image-count")?.textContent;
await until(() => document.body.dataset.chrome === "ready", "the menu");
await until(() => tamberly.invoke("plugin:window|is_focused", {}), "focus on main");
const out = {};
await press("ctrl+5", false);
await newWorkspace("pics");
await until(() => /[#$]/.test(terminalText()), "the shell prompt");
const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGN4IK2CFTEMLQkAOGxHwR855CAAAAAASUVORK5CYII="), (c) => c.charCodeAt(0));
const thumbs = () => document.querySelectorAll("[data-testid=terminal] .terminal-thumb");
for (const [i, file] of ["one.png", "two.png"].entries()) {
  const image = new DataTransfer();
  image.items.add(new File([png], file, { type: "image/png" }));
  document.querySelector("[data-testid=terminal] textarea")
    .dispatchEvent(new ClipboardEvent("paste", { clipboardData: image, bubbles: true, cancelable: true }));
  await until(() => thumbs().length === i + 1, "the staged " + file);
}
const first = thumbs()[0];
first.focus();
await press("Return");
out.opened = name(await until(() => viewer() && viewer().contains(document.activeElement) && document.activeElement, "the viewer with the focus"));
out.count = count();
await press("Tab");
out.tabbed = name(document.activeElement);
await press("Return");
out.stepped = count();
out.focusAfterLast = name(await settled(() => document.activeElement, (el) => el !== document.body, 5));
await press("Escape");
out.closed = await settled(() => !viewer(), (gone) => gone, 5);
out.focusBack = (await settled(() => document.activeElement, (el) => el === first, 5)) === first;
return out;
