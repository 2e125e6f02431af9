// Workspaces: the terminals and the agents in them. Until the terminal view is in place this
// screen lists the agents the multiplexer reports and marks the one a notice pointed to.
import { EmptyState } from "../../components/EmptyState";
import { ScreenHeader } from "../../components/ScreenHeader";
import { Section } from "../../components/Section";
import { agentName, statusText } from "../../lib/agents";
import { agents, link, linkError } from "../../stores/agents";

export function Workspaces({ params }: { params?: Record<string, string> }) {
  const list = [...agents.value.values()];
  return (
    <div class="screen" data-testid="workspaces">
      <ScreenHeader title="Workspaces" />
      {list.length === 0 ? (
        <EmptyState icon="workspaces" title="No agents running">
          {link.value === "live"
            ? "Agents you start in Quillmore's terminals show up here with what they are doing."
            : `Quillmore is not connected to its terminal multiplexer${linkError.value ? ": " + linkError.value : "."}`}
        </EmptyState>
      ) : (
        <Section title="Agents">
          <ul class="rows">
            {list.map((a) => (
              <li key={a.machineId + a.paneId} class={`row${params?.pane === a.paneId ? " row-target" : ""}`}
                  data-pane={a.paneId} aria-current={params?.pane === a.paneId ? "true" : undefined}>
                <span class={`dot tone-${a.status === "blocked" ? "warn" : a.status === "working" ? "ok" : "neutral"}`} aria-hidden="true" />
                <span class="row-text"><span class="row-title">{agentName(a.agent)}</span>
                  <span class="row-sub">{[a.workspace, a.title].filter(Boolean).join(" · ")}</span></span>
                <span class="state">{statusText(a.status)}</span>
              </li>
            ))}
          </ul>
        </Section>
      )}
    </div>
  );
}
