import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { cn, throttle } from "./utils";

describe("cn", () => {
  it.each([
    [["px-2", "px-4"], "px-4"],
    [["text-sm text-muted-foreground", { "text-destructive": true }], "text-sm text-destructive"],
    [["h-9", ["w-full", { hidden: false }], "h-8"], "w-full h-8"],
    [["bg-card", undefined, null, "", "bg-primary/90"], "bg-primary/90"],
  ])("%j gives %s", (inputs, expected) => {
    expect(cn(...inputs)).toBe(expected);
  });
});

describe("throttle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs a burst once at once and once at the end with the second call's arguments", () => {
    const fn = vi.fn();
    const throttled = throttle(fn, 1000);
    throttled("a");
    throttled("b");
    throttled("c");
    expect(fn.mock.calls).toEqual([["a"]]);
    vi.advanceTimersByTime(999);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(fn.mock.calls).toEqual([["a"], ["b"]]);
    vi.advanceTimersByTime(5000);
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it("schedules the trailing run for the rest of the interval and counts from it", () => {
    const fn = vi.fn();
    const throttled = throttle(fn, 1000);
    throttled(1);
    vi.advanceTimersByTime(600);
    throttled(2);
    vi.advanceTimersByTime(400);
    expect(fn.mock.calls).toEqual([[1], [2]]);
    vi.advanceTimersByTime(500);
    throttled(3); // 500 ms after the trailing run: waits for the rest
    expect(fn).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(500);
    expect(fn.mock.calls).toEqual([[1], [2], [3]]);
    vi.advanceTimersByTime(1000);
    throttled(4); // a quiet interval has passed: runs at once
    expect(fn.mock.calls.at(-1)).toEqual([4]);
  });
});
