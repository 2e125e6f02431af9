// Short pane titles for the workspace screen. A title read while painting shows as it is and is
// queued; shortly after, the queued titles go to `titles_shorten` in one call, and the answers
// repaint whatever shows them. A pane's own label is never shortened: the person chose it.
import { signal } from "@preact/signals";
import { call } from "../api/client";
import { TitleCache } from "../lib/titles";
import type { PaneNode } from "../lib/workspaces";

const cache = new TitleCache();
const answered = signal(0);
let timer: ReturnType<typeof setTimeout> | null = null;
let asking = false;

async function ask(): Promise<void> {
  timer = null;
  if (asking) return;
  asking = true;
  try {
    for (let batch = cache.nextBatch(); batch.length; batch = cache.nextBatch()) {
      const reply = await call("titles_shorten", { titles: batch }).catch(() => ({}));
      cache.answer(batch, reply);
      answered.value++;
    }
  } finally {
    asking = false;
  }
}

// The short form of `title` when one is known, else the title itself (and it is asked for).
export function shortTitle(title: string): string {
  void answered.value;
  const known = cache.lookup(title);
  if (known !== undefined) return known ?? title;
  if (cache.want(title) && timer === null && !asking) timer = setTimeout(() => void ask(), 200);
  return title;
}

// What the workspace screen calls a pane: its label, else its program's title shortened.
export function paneTitle(p: PaneNode): string {
  return p.label || p.name === p.paneId ? p.name : shortTitle(p.name);
}
