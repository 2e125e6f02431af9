// Settings: notices and their sound, presence and activity, Claude Code's status line, agent
// hooks and the command-line link, the floating companion, the version and its updates, relaunch
// and quit; and the sections other screens register.
import { useEffect, useState } from "preact/hooks";
import { app, call, errorText, on, shell, windows } from "../../api/client";
import type { UpdateStatus } from "../../api/records";
import { Button } from "../../components/Button";
import { ErrorRow } from "../../components/ErrorRow";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { Switch } from "../../components/Switch";
import { formatMinutes } from "../../lib/format";
import { activityError, idleSeconds } from "../../stores/activity";
import { prefs } from "../../stores/prefs";
import { StatusLine } from "../accounts/StatusLine";
import { Integrations } from "./Integrations";
import { settingsSections } from "./sections";

// The system sounds by their names.
export const SOUNDS = ["Basso", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero", "Morse", "Ping", "Pop", "Purr", "Sosumi", "Submarine", "Tink"];

function Sounds() {
  const [playing, setPlaying] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useState<{ id: number }>({ id: 0 })[0];
  const preview = async (name: string) => {
    setError(null);
    try {
      const ms = await call("sound_preview", { name });
      setPlaying(name);
      clearTimeout(timer.id);
      timer.id = window.setTimeout(() => setPlaying(null), ms);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const stop = async () => {
    await call("sound_stop").catch((e) => setError(errorText(e)));
    clearTimeout(timer.id);
    setPlaying(null);
  };
  const chosen = prefs.noticeSound.value;
  return (
    <div class="sounds">
      <div class="row">
        <label class="row-text" for="notice-sound"><span class="row-title">Notice sound</span>
          <span class="row-sub">Played when an agent needs you.</span></label>
        <select id="notice-sound" class="select" value={chosen} onChange={(e) => (prefs.noticeSound.value = (e.currentTarget as HTMLSelectElement).value)}>
          <option value="">No sound</option>
          {SOUNDS.map((name) => <option key={name} value={name}>{name}</option>)}
        </select>
        {playing
          ? <Button icon="stop" onClick={stop}>Stop</Button>
          : <Button icon="play" disabled={!chosen} onClick={() => preview(chosen)}>Play</Button>}
      </div>
      {error ? <ErrorRow error={error} /> : null}
    </div>
  );
}

function Presence() {
  const idle = idleSeconds.value;
  const [islandError, setIslandError] = useState<string | null>(null);
  const island = async (show: boolean) => {
    setIslandError(null);
    try {
      if (show) await windows.show("island");
      else await windows.hide("island");
    } catch (e) {
      setIslandError(errorText(e));
    }
  };
  return (
    <div>
      <Switch label="Tell me when an agent needs me" description="A desktop notice when an agent waits for an answer and Quillmore is not in front."
              checked={prefs.notifyNeeds.value} onChange={(v) => (prefs.notifyNeeds.value = v)} />
      <Switch label="Record my active time" description="Counts the minutes you use this computer, per hour, to compare with your agents' time in Insights. Stays on this computer."
              checked={prefs.recordActivity.value} onChange={(v) => (prefs.recordActivity.value = v)} />
      <div class="row"><div class="row-text"><span class="row-title">Idle</span>
        <span class="row-sub">{idle === null ? "Not measured yet" : idle < 60 ? "Active now" : `No input for ${formatMinutes(idle / 60)}`}</span></div></div>
      {activityError.value ? <ErrorRow error={activityError.value} /> : null}
      <div class="row"><div class="row-text"><span class="row-title">Floating companion</span>
        <span class="row-sub">A small panel that shows which agents are working or waiting, above other windows.</span></div>
        <Button onClick={() => island(true)}>Show</Button><Button variant="flat" onClick={() => island(false)}>Hide</Button></div>
      {islandError ? <ErrorRow error={islandError} /> : null}
    </div>
  );
}

// What a step or outcome of the updater reads as.
export function updateText(s: UpdateStatus): string {
  switch (s.state) {
    case "checking": return "Checking for updates…";
    case "downloading": return `Downloading version ${s.version ?? ""}…`;
    case "installing": return `Installing version ${s.version ?? ""}…`;
    case "none": return "Quillmore is up to date.";
    case "installed": return `Version ${s.version ?? ""} is installed; restart Quillmore to use it.`;
    default: return s.state;
  }
}

function Updates() {
  const [version, setVersion] = useState("");
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  useEffect(() => {
    app.version().then(setVersion, () => setVersion(""));
    return on("update-status", setStatus);
  }, []);
  const running = status !== null && ["checking", "downloading", "installing"].includes(status.state);
  const check = () => {
    setStatus({ state: "checking" });
    shell.checkForUpdates().catch((e) => setStatus({ state: "failed", error: errorText(e) }));
  };
  return (
    <div>
      <div class="row"><div class="row-text"><span class="row-title">Version</span>
        <span class="row-sub" id="app-version">{version}</span></div>
        <Button busy={running} onClick={check}>Check for updates</Button></div>
      {status && status.state !== "failed"
        ? <p class="dim" id="update-status" role="status">{updateText(status)}</p> : null}
      {status?.state === "failed" ? <ErrorRow error={status.error ?? "The update failed."} /> : null}
    </div>
  );
}

function Application() {
  const [error, setError] = useState<string | null>(null);
  return (
    <div>
      <div class="row"><div class="row-text"><span class="row-title">Restart Quillmore</span>
        <span class="row-sub">Closes every window and starts again; terminals keep running in the multiplexer.</span></div>
        <Button onClick={() => call("app_relaunch").catch((e) => setError(errorText(e)))}>Restart</Button></div>
      <div class="row"><div class="row-text"><span class="row-title">Quit Quillmore</span>
        <span class="row-sub">Agents keep running; notices stop until you start Quillmore again.</span></div>
        <Button variant="destructive" onClick={() => call("app_quit", { ask: true }).catch((e) => setError(errorText(e)))}>Quit</Button></div>
      {error ? <ErrorRow error={error} /> : null}
    </div>
  );
}

export function Settings() {
  return (
    <div class="screen" data-testid="settings">
      <ScreenHeader title="Settings" />
      <Section title="Notices" id="settings-notices"><Sounds /></Section>
      <Section title="Presence" id="settings-presence"><Presence /></Section>
      <Section title="Claude Code status line" id="settings-statusline"><StatusLine /></Section>
      <Section title="Agents and the command line" id="settings-integrations"><Integrations /></Section>
      {settingsSections.map((s) => {
        const View = s.view;
        return <Section key={s.id} title={s.title} id={`settings-${s.id}`}><View /></Section>;
      })}
      <Section title="Updates" id="settings-updates"><Updates /></Section>
      <Section title="Application" id="settings-app"><Application /></Section>
    </div>
  );
}
