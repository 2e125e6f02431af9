// A view with nothing to show says what would fill it and offers the first step. Its title is a
// heading one level below the one it sits under: 3 inside a section, 2 straight under a screen's
// title.
import type { ComponentChildren } from "preact";
import { Icon } from "./Icon";

export function EmptyState({ icon, title, children, actions, level = 3 }: {
  icon: string;
  level?: 2 | 3;
  title: string;
  children?: ComponentChildren;
  actions?: ComponentChildren;
}) {
  return (
    <div class="empty">
      <div class="empty-icon"><Icon name={icon} /></div>
      {level === 2 ? <h2>{title}</h2> : <h3>{title}</h3>}
      {children ? <div class="empty-body">{children}</div> : null}
      {actions ? <div class="empty-actions">{actions}</div> : null}
    </div>
  );
}
