// The overview's data: the quota cache and the last week's report. The main view asks for both as
// it starts, before the overview's module has loaded, so that their answers (which the program
// builds ahead of the page, desktop/host/prefetch.cpp) reach the stores while the modules still
// load, and the overview's first frame already shows them.
import { LAST_WEEK, report } from "../../stores/insights";
import { quota } from "../../stores/quota";

let askedAtStart = false;

export function askAtStart(): void {
  askedAtStart = true;
  void quota.load(false);
  report(LAST_WEEK);
}

// Each visit of the overview reads the quota cache again, except the first one after a start that
// has just asked; `reload` (the refresh command) builds the week's report again as well.
export function askOnVisit(reload: boolean): void {
  const served = askedAtStart && !reload;
  askedAtStart = false;
  if (!served) void quota.load(false);
  if (reload) report(LAST_WEEK, true);
}
