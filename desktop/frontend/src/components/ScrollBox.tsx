// A box that scrolls what it holds, such as a table wider than the screen. While its content runs
// past it, it is a Tab stop named by `label`, so that the arrow keys scroll it though it holds no
// control of its own.
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { useScrolls } from "./useScrolls";

export function ScrollBox({
  label,
  class: cls,
  children,
}: {
  label: string;
  class: string;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const scrolls = useScrolls(box);
  return (
    <div
      ref={box}
      class={cls}
      role={scrolls ? "region" : undefined}
      aria-label={scrolls ? label : undefined}
      tabIndex={scrolls ? 0 : undefined}>
      {children}
    </div>
  );
}
