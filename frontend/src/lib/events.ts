import { listen } from "./ipc";

// The event listeners of one page or layout: each is kept from the moment its registration
// answers until `close`, and one that answers after `close` is stopped at once.
export class Subscriptions {
  #stops: (() => void)[] = [];
  #closed = false;

  get closed(): boolean {
    return this.#closed;
  }

  // Registers `handler`; a failed registration is logged with `failure` when given.
  async listen(event: string, handler: (payload: unknown) => void, failure?: string): Promise<void> {
    try {
      const stop = await listen(event, (payload) => {
        if (!this.#closed) handler(payload);
      });
      if (this.#closed) stop();
      else this.#stops.push(stop);
    } catch (e) {
      if (failure) console.error(failure, e);
    }
  }

  close(): void {
    this.#closed = true;
    for (const stop of this.#stops.splice(0)) stop();
  }
}

// For a component's mount: loads once, then again on every `event`; returns the cleanup.
export function loadThenFollow(load: () => Promise<unknown>, event: string, reload: () => void = load): () => void {
  const subscriptions = new Subscriptions();
  load().then(() => subscriptions.listen(event, reload));
  return () => subscriptions.close();
}
