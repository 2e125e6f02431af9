// An action taken from a control: while it runs `busy` holds, and its failure is kept as the
// command's text, word for word, to show where the action was taken. `run` resolves whether the
// work succeeded; a new run clears the previous failure.
import { useState } from "preact/hooks";
import { errorText } from "../api/client";

export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown> | unknown): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await work();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}
