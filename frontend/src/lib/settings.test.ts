import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { channelLabel, intervalLabel, loadExpandedGroup, retentionLabel, saveExpandedGroup } from "./settings";
import { bridgeStub } from "./test-bridge";

describe("the remembered open group", () => {
  const bridge = bridgeStub();
  beforeEach(() => bridge.install());
  afterEach(() => bridge.remove());
  const commands = () => bridge.posted.map((m) => [m.cmd, m.args]);

  it("reads the current key", async () => {
    const loaded = loadExpandedGroup();
    await bridge.answerInTurn([true, 1], [true, ["diagnostics", true]], [true, null]);
    expect(await loaded).toBe("diagnostics");
    expect(commands()).toEqual([
      ["plugin:store|load", { path: "settings.json" }],
      ["plugin:store|get", { rid: 1, key: "settings-expanded-group" }],
      ["plugin:resources|close", { rid: 1 }],
    ]);
  });

  it.each([
    [["updates", "general"], "updates"],
    [[], ""],
  ])("migrates the older list %j once to %j", async (list, open) => {
    const loaded = loadExpandedGroup();
    await bridge.answerInTurn(
      [true, 1],
      [true, [null, false]],
      [true, [list, true]],
      [true, true],
      [true, null],
      [true, null],
      [true, null],
    );
    expect(await loaded).toBe(open);
    expect(commands().slice(3)).toEqual([
      ["plugin:store|delete", { rid: 1, key: "settings-expanded-groups" }],
      ["plugin:store|set", { rid: 1, key: "settings-expanded-group", value: open }],
      ["plugin:store|save", { rid: 1 }],
      ["plugin:resources|close", { rid: 1 }],
    ]);
  });

  it.each([
    ["neither key", [[true, 1], [true, [null, false]], [true, [null, false]], [true, null]]],
    ["a store that cannot be opened", [[false, "Failed to open store: permission denied"]]],
  ])("opens no group with %s", async (_, answers) => {
    const loaded = loadExpandedGroup();
    await bridge.answerInTurn(...(answers as [boolean, unknown][]));
    expect(await loaded).toBe("");
  });

  it("saves the closed state as the empty text", async () => {
    const saved = saveExpandedGroup("");
    await bridge.answerInTurn([true, 2], [true, null], [true, null], [true, null]);
    await saved;
    expect(commands().slice(1, 3)).toEqual([
      ["plugin:store|set", { rid: 2, key: "settings-expanded-group", value: "" }],
      ["plugin:store|save", { rid: 2 }],
    ]);
  });
});

describe("settings labels", () => {
  it("name intervals in hours, retention in days and the channel", () => {
    expect([3600, 14400, 43200, 86400].map(intervalLabel)).toEqual(["1h", "4h", "12h", "24h"]);
    expect([3, 7, 14, 30].map(retentionLabel)).toEqual(["3d", "7d", "14d", "30d"]);
    expect([channelLabel("alpha", true), channelLabel("beta", true), channelLabel("stable", false)]).toEqual([
      "Alpha",
      "Beta",
      "Stable",
    ]);
  });
});
