// A command's failure where the action was taken: its text, with a retry when one makes sense,
// or the one step that can help (`action`) when a retry cannot.
import { Button } from "./Button";
import { Icon } from "./Icon";

export interface ErrorAction {
  label: string;
  run: () => void;
}

export function ErrorRow({ error, onRetry, action }: { error: string; onRetry?: () => void; action?: ErrorAction }) {
  return (
    <div class="error-row" role="alert">
      <Icon name="warning" />
      <span class="error-text">{error}</span>
      {action ? <Button variant="flat" onClick={action.run}>{action.label}</Button>
        : onRetry ? <Button variant="flat" onClick={onRetry}>Try again</Button> : null}
    </div>
  );
}
