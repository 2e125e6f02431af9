// What the machines dialog says when a change of the machine list fails.

// What the user asked for: a machine added, renamed, removed or its connection forgotten, or the
// list read.
export type MachineAction = "add" | "rename" | "remove" | "forget" | "list";
const DOING: Record<MachineAction, (name: string) => string> = {
  add: (n) => `${n} could not be added`,
  rename: (n) => `${n} could not be renamed`,
  remove: (n) => `${n} could not be removed`,
  forget: (n) => `The connection to ${n} could not be forgotten`,
  list: () => "The machines could not be read",
};
const NAME_RULE = "a name has 1 to 64 printable characters and does not start with “-”";
// Why, and the next step, by the command's code; an action's own words come before the code's.
// Codes whose text says what the multiplexer or SSH answered keep that text before the step.
const WHY: Record<string, (text: string) => string> = {
  "add:invalid_input": () =>
    `Quillmore cannot use this name, SSH target or session: ${NAME_RULE}, the target is user@host as you would give it to ssh, and a session name has at most 64 letters, digits, “.”, “-” and “_”. Change it and try again.`,
  "rename:invalid_input": () => `${NAME_RULE}. Change it and try again.`,
  invalid_input: () => "Quillmore no longer knows this machine. Choose Check again to read the list afresh.",
  not_found: () => "it is no longer in the list. Choose Check again to read the list afresh.",
  not_installed: () => "the multiplexer cannot be started on this computer. Install it, then try again.",
  timeout: () => "the multiplexer gave no answer in time. Try again.",
  tool_failed: (t) => `${t}. Choose Check again, then try again.`,
  unreachable: (t) => `${t}. Check that the machine is on and reachable over SSH, then try again.`,
};
// The sentence for a failed machine command: what failed, on which machine (by the name the user
// sees), why and what to do; the command's own text where its code has no words here. Decided by
// the code only.
export function machineFailure(action: MachineAction, code: string, text: string, name = ""): string {
  const why = WHY[`${action}:${code}`] ?? WHY[code];
  return `${DOING[action](name)}: ${why ? why(text) : text}`;
}
