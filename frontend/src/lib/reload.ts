// One load of a page at a time. A refresh (a timer's tick, an event) asked for while a load is in
// flight is skipped: the load in flight answers it. A change of what the page shows (another tab,
// more entries) is never dropped: it loads once the load in flight has ended.
export class SingleLoad {
  #running = false;
  #changed = false;

  constructor(private readonly load: () => Promise<void>) {}

  get running(): boolean {
    return this.#running;
  }

  refresh(): Promise<void> {
    return this.#running ? Promise.resolve() : this.#run();
  }

  change(): Promise<void> {
    if (!this.#running) return this.#run();
    this.#changed = true;
    return Promise.resolve();
  }

  // A load that fails does not drop a change asked for meanwhile; its failure goes to the caller.
  async #run(): Promise<void> {
    this.#running = true;
    let failure: { error: unknown } | null = null;
    try {
      do {
        this.#changed = false;
        try {
          await this.load();
        } catch (error) {
          failure = { error };
        }
      } while (this.#changed);
    } finally {
      this.#running = false;
    }
    if (failure) throw failure.error;
  }
}
