// The multiplexer's machine catalogue as the machines dialog edits it: every entry with its
// target, session and reachability. Each change goes through its command and then reads the
// catalogue and the workspace tree again; a failure rejects with the dialog's sentence for its
// code (`machineFailure`) and changes nothing here.
import { signal } from "@preact/signals";
import { call, errorCode, errorText } from "../api/client";
import type { Machine, MachineUnreached } from "../api/records";
import { machineFailure, type MachineAction } from "../screens/workspaces/model";
import { load } from "./workspaces";

export const catalogue = signal<Machine[] | null>(null);
export const catalogueError = signal<string | null>(null);

export async function loadCatalogue(): Promise<void> {
  try {
    catalogue.value = await call("machines_list");
    catalogueError.value = null;
  } catch (e) {
    catalogueError.value = machineFailure("list", errorCode(e), errorText(e));
  }
}

// Runs one change of the machine `name`; its failure rejects with the sentence for its code.
async function change(action: MachineAction, name: string, work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch (e) {
    throw new Error(machineFailure(action, errorCode(e), errorText(e), name));
  }
}

const changed = (renew: string[] = []) => Promise.all([loadCatalogue(), load(renew)]).then(() => undefined);

// Whether the machine answers, before it is added: null, or the step that failed. The check
// changes nothing, so a caller may stop waiting for it at any time.
export function checkMachine(target: string, session: string): Promise<MachineUnreached | null> {
  return call("machine_check", { target, session: session.trim() ? session : null });
}

// The label is passed as typed; a blank session means the machine's default one.
export async function addMachine(label: string, target: string, session: string): Promise<void> {
  await change("add", label, () => call("machine_add", { label, target, session: session.trim() ? session : null }));
  await changed();
}

export async function renameMachine(machine: Machine, label: string): Promise<void> {
  await change("rename", machine.label, () => call("machine_rename", { id: machine.id, label }));
  await changed();
}

export async function removeMachine(machine: Machine): Promise<void> {
  await change("remove", machine.label, () => call("machine_remove", { id: machine.id }));
  await changed();
}

// Drops Quillmore's connection to the machine (its live stream ends) and follows it again on a
// fresh one; the entry stays.
export async function forgetMachine(machine: Machine): Promise<void> {
  await change("forget", machine.label, () => call("machine_forget", { id: machine.id }));
  await changed([machine.id]);
}
