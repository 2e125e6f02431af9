// A command's failure where the action was taken: its text exactly as the command wrote it,
// with a retry when one makes sense.
import { Button } from "./Button";
import { Icon } from "./Icon";

export function ErrorRow({ error, onRetry }: { error: string; onRetry?: () => void }) {
  return (
    <div class="error-row" role="alert">
      <Icon name="warning" />
      <span class="error-text">{error}</span>
      {onRetry ? <Button variant="flat" onClick={onRetry}>Try again</Button> : null}
    </div>
  );
}
