// A screen's title with its actions at the right; `onRefresh` adds the Refresh button, which
// waits while `busy`.
import type { ComponentChildren } from "preact";
import { Button } from "./Button";

export function ScreenHeader({ title, busy, onRefresh, children }: {
  title: string;
  busy?: boolean;
  onRefresh?: () => void;
  children?: ComponentChildren;
}) {
  return (
    <header class="screen-head">
      <h1>{title}</h1>
      {onRefresh || children ? (
        <div class="screen-actions">
          {onRefresh ? <Button icon="refresh" busy={busy} onClick={onRefresh}>Refresh</Button> : null}
          {children}
        </div>
      ) : null}
    </header>
  );
}
