// The first screen on a fresh home: what Quillmore does and the first steps. Each step's button
// goes to its screen and starts the step there: the add-account dialog, a pairing code, the new
// workspace dialog that opens a terminal.
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { prefs } from "../../stores/prefs";
import { navigate, type ScreenId } from "../../stores/router";

const STEPS: { icon: string; title: string; body: string; action: string; screen: ScreenId; start: string }[] = [
  { icon: "accounts", title: "Add an account", screen: "accounts", start: "add", action: "Add an account",
    body: "Save the Claude Code, Codex or Cursor logins you use, switch between them, and see how much of each limit is left." },
  { icon: "devices", title: "Pair a machine or phone", screen: "devices", start: "pair", action: "Pair a device",
    body: "Follow agents on your other computers over SSH, and get a notice on your phone when one needs you." },
  { icon: "workspaces", title: "Open a terminal", screen: "workspaces", start: "new", action: "Open a terminal",
    body: "Run your agents in terminals that keep going when you close the window, and come back to them from anywhere." },
];

export function Welcome() {
  const go = (screen: ScreenId, start?: string) => {
    prefs.welcomeDone.value = true;
    navigate(screen, start ? { start } : undefined);
  };
  return (
    <div class="screen welcome" data-testid="welcome">
      <div class="welcome-hero">
        <img src="/brand/mascot.svg" alt="" width="96" height="96" />
        <h1>Welcome to Quillmore</h1>
        <p>Quillmore keeps an eye on the AI coding agents you run — Claude Code, Codex, Cursor and Antigravity — on this
          computer and on others: what they cost, how much of your limits is left, when they need you, and how you work with them.</p>
      </div>
      <ul class="welcome-steps">
        {STEPS.map((s) => (
          <li key={s.screen} class="welcome-step">
            <span class="welcome-icon"><Icon name={s.icon} /></span>
            <h2>{s.title}</h2>
            <p>{s.body}</p>
            <Button variant={s.screen === "accounts" ? "suggested" : "default"} onClick={() => go(s.screen, s.start)}>{s.action}</Button>
          </li>
        ))}
      </ul>
      <p class="welcome-skip"><Button variant="flat" onClick={() => go("overview")}>Go to the overview</Button></p>
    </div>
  );
}
