// The span of a report: the last 7, 30 or 90 days, all history, or two dates.
import { useState } from "preact/hooks";
import type { InsightsRange } from "../../api/records";
import { Button } from "../../components/Button";
import { Segmented } from "../../components/Segmented";
import { TextField } from "../../components/TextField";

type Choice = "7" | "30" | "90" | "all" | "custom";

function choiceOf(r: InsightsRange): Choice {
  if (r.kind === "all") return "all";
  if (r.kind === "custom") return "custom";
  return (["7", "30", "90"].includes(String(r.days)) ? String(r.days) : "custom") as Choice;
}

export function RangePicker({ value, onChange }: { value: InsightsRange; onChange: (r: InsightsRange) => void }) {
  const [choice, setChoice] = useState<Choice>(choiceOf(value));
  const today = new Date().toISOString().slice(0, 10);
  const [since, setSince] = useState(value.kind === "custom" ? value.since : today);
  const [until, setUntil] = useState(value.kind === "custom" ? value.until : today);
  const pick = (c: Choice) => {
    setChoice(c);
    if (c === "all") onChange({ kind: "all" });
    else if (c !== "custom") onChange({ kind: "days", days: Number(c) });
  };
  return (
    <div class="range-picker">
      <Segmented label="Period" value={choice} onChange={pick} options={[
        { value: "7", label: "7 days" }, { value: "30", label: "30 days" }, { value: "90", label: "90 days" },
        { value: "all", label: "All" }, { value: "custom", label: "Dates" },
      ]} />
      {choice === "custom" ? (
        <form class="range-dates" onSubmit={(e) => { e.preventDefault(); onChange({ kind: "custom", since, until }); }}>
          <TextField label="From" type="date" value={since} onInput={setSince} />
          <TextField label="To" type="date" value={until} onInput={setUntil} />
          {/* The form's own button: Enter in either date field shows the report as it does. */}
          <Button type="submit">Show</Button>
        </form>
      ) : null}
    </div>
  );
}
