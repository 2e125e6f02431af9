// What the changes screen keeps while another screen is shown: the commit message being written.
import { signal } from "@preact/signals";

export const commitMessage = signal("");
