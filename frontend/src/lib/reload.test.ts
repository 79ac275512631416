import { describe, expect, it } from "vitest";

import { SingleLoad } from "./reload";

// A load whose every run waits until the test ends it.
function heldLoads() {
  const ends: ((failed?: boolean) => void)[] = [];
  const load = () =>
    new Promise<void>((ok, fail) => ends.push((failed) => (failed ? fail(new Error("load failed")) : ok())));
  return { load, ends, started: () => ends.length };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("a page's single load", () => {
  it("skips refreshes while a load is in flight and runs the next one after it", async () => {
    const held = heldLoads();
    const loads = new SingleLoad(held.load);
    void loads.refresh();
    for (let i = 0; i < 5; i++) void loads.refresh();
    await settle();
    expect(held.started()).toBe(1);
    expect(loads.running).toBe(true);
    held.ends[0]();
    await settle();
    expect(loads.running).toBe(false);
    void loads.refresh();
    await settle();
    expect(held.started()).toBe(2);
  });

  it("loads a change once after the load in flight, however often it changed", async () => {
    const held = heldLoads();
    const loads = new SingleLoad(held.load);
    void loads.refresh();
    void loads.change();
    void loads.change();
    void loads.refresh();
    await settle();
    expect(held.started()).toBe(1);
    held.ends[0]();
    await settle();
    expect(held.started()).toBe(2);
    held.ends[1]();
    await settle();
    expect(held.started()).toBe(2);
    expect(loads.running).toBe(false);
  });

  it("is neither stuck after a failed load nor drops the change asked for during it", async () => {
    const held = heldLoads();
    const loads = new SingleLoad(held.load);
    const first = loads.refresh();
    void loads.change();
    held.ends[0](true);
    await settle();
    expect(held.started()).toBe(2);
    held.ends[1]();
    await expect(first).rejects.toThrow("load failed");
    expect(loads.running).toBe(false);
    void loads.refresh();
    await settle();
    expect(held.started()).toBe(3);
  });
});
