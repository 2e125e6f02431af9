// The About panel: what the application is, its version, and the licences it ships with.
import { useEffect, useState } from "preact/hooks";
import { app, call, errorText } from "../api/client";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { ErrorRow } from "../components/ErrorRow";

export function About({ onClose }: { onClose: () => void }) {
  const [version, setVersion] = useState("");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    app.version().then(setVersion, () => setVersion(""));
  }, []);
  const notices = () => call("open_notices").then(() => setError(null), (e) => setError(errorText(e)));
  return (
    <Dialog title="About Quillmore" onClose={onClose} actions={
      <>
        <Button onClick={notices}>Licences</Button>
        <Button variant="suggested" onClick={onClose}>Close</Button>
      </>
    }>
      <div class="about">
        <img src="/brand/mascot.svg" alt="" width="64" height="64" />
        <div>
          <p class="about-name">Quillmore</p>
          <p class="dim">{version ? `Version ${version}` : ""}</p>
          <p>A companion for the AI coding agents on your computers: usage and cost, quota of your saved
            accounts, insights into how you work, and your agents' terminals in one place.</p>
        </div>
      </div>
      {error ? <ErrorRow error={error} /> : null}
    </Dialog>
  );
}
