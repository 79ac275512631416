import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { bridgeStub } from "./test-bridge";
import { THEME_MODES, applyTheme, getThemeMode, loadTheme, nextThemeMode, setTheme, themeModeLabel } from "./theme.svelte";

const g = globalThis as Record<string, any>;
let systemDark = false;
let classes: Set<string>;

beforeEach(() => {
  classes = new Set();
  g.document = {
    documentElement: {
      classList: { toggle: (name: string, on: boolean) => (on ? classes.add(name) : classes.delete(name)) },
    },
  };
  g.matchMedia = (query: string) => ({ matches: query === "(prefers-color-scheme: dark)" && systemDark });
});

afterEach(() => {
  delete g.document;
  delete g.matchMedia;
});

describe("theme modes", () => {
  it("cycle system, light, dark and back, with their labels", () => {
    expect(THEME_MODES.map(nextThemeMode)).toEqual(["light", "dark", "system"]);
    expect(THEME_MODES.map(themeModeLabel)).toEqual(["Auto", "Light", "Dark"]);
    expect(themeModeLabel("sepia")).toBe("Auto");
  });

  it.each([
    ["dark", false, true],
    ["dark", true, true],
    ["light", true, false],
    ["light", false, false],
    ["system", true, true],
    ["system", false, false],
  ] as const)("%s with a dark system %s sets the dark class: %s", (mode, dark, expected) => {
    systemDark = dark;
    classes.add(expected ? "stale" : "dark");
    applyTheme(mode);
    expect(classes.has("dark")).toBe(expected);
  });
});

describe("theme store", () => {
  const bridge = bridgeStub();
  beforeEach(() => bridge.install());
  afterEach(() => bridge.remove());

  it("loads the stored mode and applies it", async () => {
    systemDark = false;
    const loaded = loadTheme();
    await bridge.answerInTurn([true, 3], [true, ["dark", true]], [true, null]);
    expect(await loaded).toBe("dark");
    expect(getThemeMode()).toBe("dark");
    expect(classes.has("dark")).toBe(true);
    expect(bridge.posted.map((m) => m.cmd)).toEqual(["plugin:store|load", "plugin:store|get", "plugin:resources|close"]);
    expect(bridge.posted[1].args).toEqual({ rid: 3, key: "theme" });
  });

  it.each([
    ["absent", [[true, 3], [true, [null, false]], [true, null]]],
    ["unknown", [[true, 3], [true, ["sepia", true]], [true, null]]],
    ["unreadable", [[false, "Failed to open store: disk"]]],
  ] as const)("falls back to system when the key is %s", async (_, answers) => {
    systemDark = true;
    const loaded = loadTheme();
    await bridge.answerInTurn(...(answers as unknown as [boolean, unknown][]));
    expect(await loaded).toBe("system");
    expect(classes.has("dark")).toBe(true);
  });

  it("applies a new mode before writing it, and keeps it when the write fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const set = setTheme("light");
    expect(getThemeMode()).toBe("light");
    expect(classes.has("dark")).toBe(false);
    await bridge.answerInTurn([true, 4], [true, null], [false, "Failed to save store: read-only"], [true, null]);
    await set;
    expect(bridge.posted.map((m) => m.cmd)).toEqual([
      "plugin:store|load",
      "plugin:store|set",
      "plugin:store|save",
      "plugin:resources|close",
    ]);
    expect(bridge.posted[1].args).toEqual({ rid: 4, key: "theme", value: "light" });
    expect(getThemeMode()).toBe("light");
    expect(errors).toHaveBeenCalledWith("Failed to save theme:", "Failed to save store: read-only");
    errors.mockRestore();
  });
});
