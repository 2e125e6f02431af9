// The images pasted into a terminal, as thumbnails under it, and a viewer that shows one large
// with the path that was typed for it: Left and Right (or the buttons) step through them, and the
// path can be copied again.
import { useRef, useState } from "preact/hooks";
import { call, errorText } from "../../api/client";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { toast } from "../../stores/toasts";

export interface StagedImage {
  // The image itself, as a data address; the path it was staged at, on the pane's machine.
  src: string;
  path: string;
}

function Viewer({ images, start, onClose }: { images: StagedImage[]; start: number; onClose: () => void }) {
  const [at, setAt] = useState(start);
  const area = useRef<HTMLDivElement>(null);
  const image = images[Math.min(at, images.length - 1)]!;
  const step = (by: number) => {
    const to = Math.min(images.length - 1, Math.max(0, Math.min(at, images.length - 1) + by));
    setAt(to);
    // The button that reaches the first or last image turns off under the focus, which would fall
    // out of the dialog, out of Escape's reach: the image takes it, and its arrow keys go on.
    if ((by < 0 && to === 0) || (by > 0 && to === images.length - 1)) area.current?.focus();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowLeft") step(-1);
    else if (e.key === "ArrowRight") step(1);
    else return;
    e.preventDefault();
  };
  const name = image.path.slice(image.path.lastIndexOf("/") + 1);
  return (
    <Dialog title={name} wide onClose={onClose} actions={
      <>
        <span class="row-sub image-count">{at + 1} of {images.length}</span>
        <Button disabled={at === 0} onClick={() => step(-1)} aria-label="Previous image">Previous</Button>
        <Button disabled={at >= images.length - 1} onClick={() => step(1)} aria-label="Next image">Next</Button>
        <Button onClick={() => call("terminal_clipboard_copy", { text: image.path }).then(() => toast("Path copied"), (e) => toast(errorText(e), "error"))}>
          Copy path
        </Button>
      </>
    }>
      <div ref={area} class="image-viewer" tabIndex={0} onKeyDown={onKeyDown} data-testid="image-viewer" data-autofocus>
        <img class="terminal-image" src={image.src} alt={image.path} />
        <p class="row-sub image-path" title={image.path}>{image.path}</p>
      </div>
    </Dialog>
  );
}

export function StagedImages({ images }: { images: StagedImage[] }) {
  const [viewing, setViewing] = useState<number | null>(null);
  if (!images.length) return null;
  return (
    <>
      <div class="terminal-staged" aria-label="Staged images">
        {images.map((img, i) => (
          <button type="button" key={img.path} class="terminal-thumb" title={img.path} aria-label={`View ${img.path}`} onClick={() => setViewing(i)}>
            <img src={img.src} alt="" />
          </button>
        ))}
      </div>
      {viewing !== null ? <Viewer images={images} start={viewing} onClose={() => setViewing(null)} /> : null}
    </>
  );
}
