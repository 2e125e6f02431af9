// A view with nothing to show says what would fill it and offers the first step.
import type { ComponentChildren } from "preact";
import { Icon } from "./Icon";

export function EmptyState({ icon, title, children, actions }: {
  icon: string;
  title: string;
  children?: ComponentChildren;
  actions?: ComponentChildren;
}) {
  return (
    <div class="empty">
      <div class="empty-icon"><Icon name={icon} /></div>
      <h3>{title}</h3>
      {children ? <div class="empty-body">{children}</div> : null}
      {actions ? <div class="empty-actions">{actions}</div> : null}
    </div>
  );
}
