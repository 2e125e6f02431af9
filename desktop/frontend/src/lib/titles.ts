// Short forms of pane titles, asked of the back end in batches and remembered: each title is
// asked for once, a title without a short form keeps its own text, and nothing waits for an
// answer (the full title shows until one arrives). Pure bookkeeping; the titles store does the
// asking.

// What one call carries: at most 512 titles, of which the back end reads the first 80 characters.
export const BATCH = 512;
export const SENT_CHARS = 80;

// The title as the back end passes it on, and as the short form's key may come back.
export function sentForm(title: string): string {
  const chars = [...title];
  return chars.length > SENT_CHARS ? chars.slice(0, SENT_CHARS).join("") : title;
}

export class TitleCache {
  // Title to its short form, or null when it has none; oldest first.
  private readonly known = new Map<string, string | null>();
  private readonly queued = new Set<string>();
  private readonly asking = new Set<string>();

  constructor(private readonly capacity = 2000) {}

  // The short form (null: none) of a title already answered; undefined when not yet known.
  lookup(title: string): string | null | undefined {
    return this.known.get(title);
  }

  // Queues a title that is neither known nor on its way; true when it was queued now.
  want(title: string): boolean {
    if (this.known.has(title) || this.queued.has(title) || this.asking.has(title)) return false;
    this.queued.add(title);
    return true;
  }

  // The next titles to ask for, oldest first, at most one call's worth; they count as on their way.
  nextBatch(): string[] {
    const batch: string[] = [];
    for (const t of this.queued) {
      if (batch.length === BATCH) break;
      batch.push(t);
    }
    for (const t of batch) {
      this.queued.delete(t);
      this.asking.add(t);
    }
    return batch;
  }

  // Records the answer to a batch (an empty one when the call failed). A short form is taken
  // under the title itself or under the form the back end passed on; one that is not a
  // non-empty text, or is no shorter than the title, counts as none.
  answer(batch: readonly string[], reply: Readonly<Record<string, unknown>>): void {
    for (const title of batch) {
      this.asking.delete(title);
      const key = Object.hasOwn(reply, title) ? title : sentForm(title);
      const short = Object.hasOwn(reply, key) ? reply[key] : undefined;
      this.known.delete(title);
      this.known.set(title, typeof short === "string" && short.trim() !== "" && short.length < title.length ? short : null);
    }
    for (const oldest of this.known.keys()) {
      if (this.known.size <= this.capacity) break;
      this.known.delete(oldest);
    }
  }
}
