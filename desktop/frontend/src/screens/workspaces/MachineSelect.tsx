// The machine a new workspace goes to; shown only when there is more than one to choose from.
import type { Machine } from "../../stores/workspaces";

export function MachineSelect({ id, machines, value, onChange }: {
  id: string;
  machines: Machine[];
  value: string;
  onChange: (machineId: string) => void;
}) {
  if (machines.length <= 1) return null;
  return (
    <div class="field">
      <label for={id}>Machine</label>
      <select id={id} value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        {machines.map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
      </select>
    </div>
  );
}
