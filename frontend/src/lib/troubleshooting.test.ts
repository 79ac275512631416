import { describe, expect, it } from "vitest";

import { formatBinarySize, formatFaultAge, listingLabel } from "./troubleshooting";

describe("troubleshooting formats", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [10240, "10 KiB"],
    [1048576, "1.0 MiB"],
    [5000000, "4.8 MiB"],
    [1024 ** 5 * 3, "3072 TiB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatBinarySize(bytes)).toBe(text);
  });

  it.each([
    [30, "just now"],
    [59, "just now"],
    [89, "1m ago"],
    [-600, "just now"],
    [5 * 60, "5m ago"],
    [59 * 60, "59m ago"],
    [90 * 60, "2h ago"],
    [23 * 3600, "23h ago"],
    [36 * 3600, "2d ago"],
  ])("%i seconds ago reads %s", (ago, text) => {
    const now = 1_741_600_000_000;
    expect(formatFaultAge(now / 1000 - ago, now)).toBe(text);
  });

  it.each([
    ["orgs", "Organizations"],
    ["workspaces", "Workspaces"],
    ["shares", "Shares"],
    ["workspace shares", "Shares"],
    ["notes", "notes"],
  ])("listing %s reads %s", (listing, label) => {
    expect(listingLabel(listing)).toBe(label);
  });
});
