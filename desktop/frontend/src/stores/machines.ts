// The multiplexer's machine catalogue as the machines dialog edits it: every entry with its
// target, session and reachability. Each change goes through its command and then reads the
// catalogue and the workspace tree again; a failure rejects with the command's own text and
// changes nothing here.
import { signal } from "@preact/signals";
import { call, errorText } from "../api/client";
import type { Machine, MachineUnreached } from "../api/records";
import { load } from "./workspaces";

export const catalogue = signal<Machine[] | null>(null);
export const catalogueError = signal<string | null>(null);

export async function loadCatalogue(): Promise<void> {
  try {
    catalogue.value = await call("machines_list");
    catalogueError.value = null;
  } catch (e) {
    catalogueError.value = errorText(e);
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
  await call("machine_add", { label, target, session: session.trim() ? session : null });
  await changed();
}

export async function renameMachine(id: string, label: string): Promise<void> {
  await call("machine_rename", { id, label });
  await changed();
}

export async function removeMachine(id: string): Promise<void> {
  await call("machine_remove", { id });
  await changed();
}

// Drops Quillmore's connection to the machine (its live stream ends) and follows it again on a
// fresh one; the entry stays.
export async function forgetMachine(id: string): Promise<void> {
  await call("machine_forget", { id });
  await changed([id]);
}
