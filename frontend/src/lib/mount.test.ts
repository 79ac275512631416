import { describe, expect, it } from "vitest";

import { isMountError, isMounted, mountPathOf, mountStateLabel } from "./mount";

const mounted = { Mounted: { mount_path: "/home/ada/Quilta", mounted_at: "2025-03-05T10:00:00Z" } };
const failed = { Error: { message: "x" } };

describe("mount state", () => {
  it.each([
    ["Unmounted", "Not mounted", "Not mounted"],
    ["Mounting", "Mounting...", "Mounting..."],
    [mounted, "Mounted", "Mounted at /home/ada/Quilta"],
    [failed, "Error: x", "Error: x"],
    ["Paused", "Unknown", "Unknown"],
    [null, "Unknown", "Unknown"],
  ])("%j reads %s short and %s long", (state, short, long) => {
    expect(mountStateLabel(state, true)).toBe(short);
    expect(mountStateLabel(state, false)).toBe(long);
  });

  it("tells the records apart and finds the path", () => {
    expect([mounted, failed, "Unmounted"].map(isMounted)).toEqual([true, false, false]);
    expect([mounted, failed, "Unmounted"].map(isMountError)).toEqual([false, true, false]);
    expect(mountPathOf(mounted)).toBe("/home/ada/Quilta");
    expect(mountPathOf("Mounting")).toBeNull();
    expect(mountPathOf(failed, "/fallback")).toBe("/fallback");
  });
});
