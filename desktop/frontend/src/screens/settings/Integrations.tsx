// Settings for the agents the terminals run: each agent's hook into the multiplexer (what lets
// the workspace screen see it working or waiting) with its state and an install or update, and
// the `quillmore` command linked into the shell's path. Each refusal shows word for word beside
// its row.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../api/client";
import type { AgentIntegration } from "../../api/records";
import { Button } from "../../components/Button";
import { ErrorRow } from "../../components/ErrorRow";
import { Loading } from "../../components/Loading";
import { useAction } from "../../components/useAction";
import { agentName } from "../../lib/agents";
import { refreshTick } from "../../stores/refresh";

function hookText(a: AgentIntegration): { tone: string; text: string } {
  const v = a.version ? ` (${a.version})` : "";
  if (a.hook === "current") return { tone: "ok", text: `Hook installed${v}` };
  if (a.hook === "outdated") return { tone: "warn", text: `Hook out of date${v}` };
  return { tone: "neutral", text: a.on_mac ? "Hook not installed" : "Not found on this computer" };
}

function AgentRow({ agent, onInstalled }: { agent: AgentIntegration; onInstalled: () => Promise<void> }) {
  const { busy, error, run } = useAction();
  const install = () => run(async () => {
    await call("agents_install", { id: agent.id });
    await onInstalled();
  });
  const state = hookText(agent);
  const name = agentName(agent.id);
  return (
    <li data-agent={agent.id}>
      <div class="row">
        <div class="row-text">
          <span class="row-title">{name}</span>
          <span class="row-sub"><span class={`tone-${state.tone}`}>{state.text}</span></span>
          {agent.path ? <span class="row-sub" title={agent.path}>{agent.path}</span> : null}
        </div>
        {agent.hook !== "current" ? (
          <Button busy={busy} onClick={install} aria-label={`${agent.hook === "outdated" ? "Update" : "Install"} the ${name} hook`}>
            {agent.hook === "outdated" ? "Update" : "Install"}
          </Button>
        ) : null}
      </div>
      {error ? <ErrorRow error={error} /> : null}
    </li>
  );
}

function CommandLine() {
  const { busy, error, run } = useAction();
  const [linked, setLinked] = useState<string | null>(null);
  const install = () => run(async () => setLinked(await call("cli_install")));
  return (
    <div data-testid="cli-install">
      <div class="row">
        <div class="row-text"><span class="row-title">Command-line program</span>
          <span class="row-sub">{linked ? `Linked at ${linked}` : "Links the quillmore command into ~/.local/bin so that your shell finds it."}</span></div>
        <Button busy={busy} onClick={install}>{linked ? "Link again" : "Install"}</Button>
      </div>
      {error ? <ErrorRow error={error} /> : null}
    </div>
  );
}

export function Integrations() {
  const [agents, setAgents] = useState<AgentIntegration[] | null>(null);
  const [checking, setChecking] = useState(false);
  const reload = async () => {
    setAgents(await call("agents_list").catch(() => []));
  };
  // The empty answer stays while the multiplexer is asked again, its button busy, so that the
  // focus on it stays there.
  const checkAgain = async () => {
    setChecking(true);
    try {
      await reload();
    } finally {
      setChecking(false);
    }
  };
  // Read when shown and again on Refresh (F5, Ctrl+R), over the list shown, so that a control
  // with the focus stays while the multiplexer answers.
  const tick = refreshTick.value;
  useEffect(() => {
    void reload();
  }, [tick]);
  return (
    <div data-testid="integrations">
      {agents === null ? <Loading label="Asking the multiplexer…" /> : agents.length ? (
        <ul class="rows">
          {agents.map((a) => <AgentRow key={a.id} agent={a} onInstalled={reload} />)}
        </ul>
      ) : (
        <div class="row">
          <div class="row-text">
            <span class="row-title">No agents found</span>
            <span class="row-sub">
              The terminal multiplexer reported no agents to hook into. Install it, or check again once it runs.
            </span>
          </div>
          <Button busy={checking} onClick={() => void checkAgain()}>
            Check again
          </Button>
        </div>
      )}
      <CommandLine />
    </div>
  );
}
