// An agent waiting for the person, beside its pane: the last lines of its screen and the two
// answers. The answer carries the last line shown, so a prompt that changed meanwhile is refused
// (with the command's text) rather than answered blind; after a refusal the pane is read again, so
// that the question asked now can be answered.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../api/client";
import { Button } from "../../components/Button";
import { ErrorRow } from "../../components/ErrorRow";
import { useScrolls } from "../../components/useScrolls";
import { agentName } from "../../lib/agents";
import type { PaneNode } from "../../lib/workspaces";
import { answer, readPane } from "../../stores/workspaces";

// The question's last lines: a Tab stop while they run past their box, so that the keyboard
// scrolls to the last of them, the choices.
function QuestionText({ text }: { text: string }) {
  const shown = useRef<HTMLPreElement>(null);
  const scrolls = useScrolls(shown);
  return (
    <pre
      ref={shown}
      class="ws-question-text"
      tabIndex={scrolls ? 0 : undefined}
      aria-label={scrolls ? "The question" : undefined}>
      {text}
    </pre>
  );
}

export function WaitingQuestion({ machineId, pane }: { machineId: string; pane: PaneNode }) {
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let live = true;
    readPane(machineId, pane.paneId, 12).then((t) => live && setText(t), (e) => live && setError(errorText(e)));
    return () => { live = false; };
  }, [machineId, pane.paneId, reads]);
  const lines = (text ?? "").split("\n").filter((l) => l.trim());
  const expect = lines.at(-1)?.trim() ?? "";
  const reply = async (allow: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await answer(machineId, pane.paneId, allow, expect);
    } catch (e) {
      setError(errorText(e));
      setReads((n) => n + 1);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="ws-question" role="region" aria-label={`${agentName(pane.agent ?? "")} is waiting`} data-testid="waiting-question">
      <strong>{agentName(pane.agent ?? "")} is waiting for you</strong>
      {text !== null ? <QuestionText text={lines.slice(-6).join("\n")} /> : null}
      <div class="ws-question-actions">
        <Button variant="suggested" busy={busy} disabled={text === null} onClick={() => reply(true)}>Allow</Button>
        <Button busy={busy} disabled={text === null} onClick={() => reply(false)}>Deny</Button>
      </div>
      {error ? <ErrorRow error={error} /> : null}
    </div>
  );
}
