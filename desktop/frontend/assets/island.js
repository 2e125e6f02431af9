// The island: the mascot on a transparent page, following the mouse with its eyes.
export function mount(root) {
  document.documentElement.classList.add("transparent");
  document.body.classList.add("island-view");
  root.innerHTML = "";
  const img = document.createElement("img");
  img.src = "/assets/mascot.svg";
  img.alt = "Quillmore";
  img.className = "mascot";
  img.draggable = false;
  root.append(img);
  root.addEventListener("mousemove", (e) => {
    const r = root.getBoundingClientRect();
    const dx = (e.clientX - r.left) / r.width - 0.5;
    img.style.transform = `rotate(${dx * 8}deg)`;
  });
  root.addEventListener("mouseleave", () => (img.style.transform = ""));
  root.addEventListener("mousedown", () => {
    if (window.tamberly) window.tamberly.invoke("plugin:window|start_dragging", {}).catch(() => {});
  });
}
