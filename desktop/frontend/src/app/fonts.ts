// The embedded monospace faces of terminals and code. A terminal measures its cells once, when it
// opens, so every screen but the first waits for them before it is drawn (see screens.ts); the
// first screen shows no monospace text and is drawn without waiting. A face that fails does not
// hold anything back.
let faces: Promise<void> | undefined;

export function monoFaces(): Promise<void> {
  faces ??= (async () => {
    if (typeof document !== "object" || !document.fonts) return;
    await Promise.allSettled(["400 1em", "700 1em", "italic 400 1em", "italic 700 1em"].map(
      (f) => document.fonts.load(`${f} "JetBrains Mono"`)));
  })();
  return faces;
}
