import { describe, expect, it, vi } from "vitest";

import { OptimisticSetting, SettingsState } from "./settings-state.svelte";

function setting(save: (v: number) => Promise<any>, readBack: () => Promise<number>) {
  const reports: (string | null)[] = [];
  const control = new OptimisticSetting(3, {
    save,
    readBack,
    report: (text) => reports.push(text),
    failedText: "Failed to update log retention",
    consoleText: "Failed to update log retention:",
  });
  return { control, reports };
}

describe("an optimistic control", () => {
  it("calls nothing for the value it holds", async () => {
    const save = vi.fn();
    const { control, reports } = setting(save, vi.fn());
    await control.change(3);
    expect(save).not.toHaveBeenCalled();
    expect(reports).toEqual([]);
  });

  it("shows the new value at once and keeps it when saved", async () => {
    let finish!: (v: unknown) => void;
    const { control, reports } = setting(() => new Promise((r) => (finish = r)), vi.fn());
    const change = control.change(7);
    expect([control.value, control.busy]).toEqual([7, true]);
    finish({ status: "ok", data: null });
    await change;
    expect([control.value, control.busy, reports]).toEqual([7, false, [null]]);
  });

  it.each([
    ["saved it after all", async () => 30, 30],
    ["kept the old value", async () => 3, 3],
    ["cannot be read back", () => Promise.reject(new Error("bridge gone")), 3],
  ])("after an error result shows what is in force when the command %s", async (_, readBack, shown) => {
    const text = "Saved, but the older log files could not be removed just now";
    const { control, reports } = setting(async () => ({ status: "error", error: text }), readBack);
    await control.change(30);
    expect([control.value, control.busy, reports]).toEqual([shown, false, [null, text]]);
  });

  it("puts the old value back with the fixed text when the call fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const readBack = vi.fn();
    const { control, reports } = setting(() => Promise.reject(new Error("bridge gone")), readBack);
    await control.change(14);
    expect([control.value, reports]).toEqual([3, [null, "Failed to update log retention"]]);
    expect(readBack).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledWith("Failed to update log retention:", expect.any(Error));
    errors.mockRestore();
  });
});

describe("settings alerts", () => {
  it("keep the slot order whatever the order they failed in", () => {
    const settings = new SettingsState();
    settings.report("log-retention", "c");
    settings.report("mount", "a");
    settings.report("revert", "b");
    settings.report("log-retention", null);
    settings.report("log-level", "d");
    expect(settings.alerts).toEqual([
      { slot: "mount", text: "a" },
      { slot: "revert", text: "b" },
      { slot: "log-level", text: "d" },
    ]);
  });
});
