// A titled group of a screen, with its own actions at the right of the title.
import type { ComponentChildren } from "preact";

export function Section({ title, actions, children, id, subtitle }: {
  title: string;
  subtitle?: ComponentChildren;
  actions?: ComponentChildren;
  children: ComponentChildren;
  id?: string;
}) {
  return (
    <section class="section" id={id} aria-label={title}>
      <header class="section-head">
        <div>
          <h2>{title}</h2>
          {subtitle ? <p class="section-sub">{subtitle}</p> : null}
        </div>
        {actions ? <div class="section-actions">{actions}</div> : null}
      </header>
      <div class="card">{children}</div>
    </section>
  );
}
