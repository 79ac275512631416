import { describe, expect, it } from "vitest";

import { MOUNTED, useBrowser } from "./fixtures";
import { CommandError, screenshots, until, type MockBridge } from "./harness";

const open = useBrowser();
const MANAGED = "Mount path is managed by Windows Cloud Files and cannot be changed";

// A program whose settings answer as a test arranges; `now` holds what is in force.
function scriptSettings(b: MockBridge, fields: Record<string, unknown> = {}) {
  const now: Record<string, any> = {
    log_level: "info",
    mount_state: MOUNTED,
    mount_path: "/home/ada/Quilta",
    retention: 3,
    uploads: 4,
    beta: false,
    on_beta: false,
    channel: "stable",
    interval: 14400,
    autostart: false,
    ...fields,
  };
  b.on("get_log_level", () => now.log_level)
    .on("get_mount_state", () => now.mount_state)
    .on("get_mount_path_preference", () => now.mount_path)
    .on("get_log_retention_days", () => now.retention)
    .on("get_log_retention_days_options", [3, 7, 14, 30])
    .on("get_max_concurrent_uploads", () => now.uploads)
    .on("get_max_concurrent_uploads_bounds", { min: 1, max: 16, default: 4 })
    .on("get_beta_updates_enabled", () => now.beta)
    .on("is_on_beta_version", () => now.on_beta)
    .on("get_update_channel", () => now.channel)
    .on("get_current_version", "0.6.1")
    .on("get_update_check_interval_secs", () => now.interval)
    .on("get_update_check_interval_options", [3600, 14400, 43200, 86400])
    .on("plugin:autostart|is_enabled", () => now.autostart)
    .on("set_beta_updates_enabled", (a) => {
      now.beta = a.enabled;
      return null;
    });
  return now;
}

const group = (page: any, id: string) => page.getByTestId(`settings-group-${id}`);
const isOpen = async (page: any, id: string) =>
  (await group(page, id).locator("[data-state]").first().getAttribute("data-state")) === "open";
const openGroups = async (page: any) => {
  const open: string[] = [];
  for (const id of ["general", "files-sync", "updates", "diagnostics"]) if (await isOpen(page, id)) open.push(id);
  return open;
};
const pressed = (page: any, label: string) =>
  page.getByRole("group", { name: label }).locator('[aria-pressed="true"]').innerText();

describe("settings page: the open group", () => {
  it.each([
    [["updates", "general"], ["updates"], "updates"],
    [[], [], ""],
  ])("migrates the older list %j", async (list, open_, stored) => {
    const { page, bridge } = await open("/settings", (b) => {
      scriptSettings(b);
      b.store.set("settings-expanded-groups", list);
    });
    await group(page, "general").waitFor();
    expect(await openGroups(page)).toEqual(open_);
    expect(bridge.saved.get("settings-expanded-group")).toBe(stored);
    expect(bridge.saved.has("settings-expanded-groups")).toBe(false);
  });

  it("saves every change the user makes, closing as the empty text", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      scriptSettings(b);
      b.store.set("settings-expanded-group", "general");
    });
    await group(page, "general").getByText("Launch at login: Off · Theme: Auto").waitFor();
    await screenshots(page, "settings-general");
    await group(page, "diagnostics").getByRole("button", { name: /Diagnostics/ }).click();
    await until(() => bridge.saved.get("settings-expanded-group") === "diagnostics", "diagnostics saved");
    expect(await openGroups(page)).toEqual(["diagnostics"]);
    await group(page, "diagnostics").getByRole("button", { name: /Diagnostics/ }).click();
    await until(() => bridge.saved.get("settings-expanded-group") === "", "the closed state saved");
    expect(await openGroups(page)).toEqual([]);
  });
});

describe("settings page: Files & Sync", () => {
  it("opens by itself on a mount error, unsaved, and offers to clear the saved path", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      const now = scriptSettings(b, { mount_state: { Error: { message: "FUSE is not available" } } });
      b.on("clear_mount_path_preference", () => {
        now.mount_path = null;
        now.mount_state = "Unmounted";
        return null;
      }).fail("select_mount_path", MANAGED);
    });
    const files = group(page, "files-sync");
    const summary = files.getByTestId("group-summary");
    await summary.waitFor();
    expect(await summary.innerText()).toBe("Error: FUSE is not available");
    expect(await summary.getAttribute("class")).toContain("text-destructive");
    expect(await openGroups(page)).toEqual(["files-sync"]);
    expect(bridge.saves).toBe(0);
    await screenshots(page, "settings-mount-error");
    await files.getByRole("button", { name: "Clear saved path" }).click();
    await files.getByRole("button", { name: "Select Mount Folder" }).click();
    await page.getByTestId("settings-alert-mount").getByText(MANAGED).waitFor();
    expect(await summary.innerText()).toBe("Not mounted");
    expect(bridge.callsOf("get_mount_state").length).toBeGreaterThanOrEqual(2);
    expect(bridge.saves).toBe(0);
  });

  it("does not open by itself while mounting", async () => {
    const { page } = await open("/settings", (b) => scriptSettings(b, { mount_state: "Mounting" }));
    await group(page, "files-sync").getByText("Mounting...").first().waitFor();
    expect(await openGroups(page)).toEqual([]);
  });

  it("keeps the values it read when the log level cannot be read", async () => {
    const { page } = await open("/settings", (b) => {
      scriptSettings(b, { retention: 7, uploads: 6 });
      b.fail("get_log_level", "Failed to read settings table");
    });
    await page.getByTestId("settings-alert-log-level").getByText("Failed to load settings").waitFor();
    const files = group(page, "files-sync");
    expect(await files.getByTestId("group-summary").innerText()).toBe("Not mounted");
    expect(await openGroups(page)).toEqual(["files-sync"]);
    expect(await files.getByRole("button", { name: "Select Mount Folder" }).count()).toBe(1);
    await files.getByText("Advanced").click();
    expect(await files.getByTestId("slider-value").innerText()).toBe("6");
    await group(page, "diagnostics").getByRole("button", { name: /Diagnostics/ }).click();
    await group(page, "diagnostics").getByText("Advanced").click();
    expect(await pressed(page, "Log retention")).toBe("7d");
    await screenshots(page, "settings-load-failed");
  });

  it("saves the upload slider only when moved, and reads it back after a failure", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      scriptSettings(b);
      b.store.set("settings-expanded-group", "files-sync");
      b.fail("set_max_concurrent_uploads", "Concurrency must be between 1 and 16");
    });
    const files = group(page, "files-sync");
    await files.getByText("Advanced").click();
    const thumb = files.getByRole("slider", { name: "Max concurrent uploads" });
    const box = (await thumb.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(100);
    expect(bridge.callsOf("set_max_concurrent_uploads")).toHaveLength(0);

    // Dragged from 4 to 8 on a track from 1 to 16.
    const track = (await files.locator('[data-slider-root]').boundingBox())!;
    const at = (v: number) => track.x + ((v - 1) / 15) * track.width;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(at(6), box.y + box.height / 2, { steps: 4 });
    expect(await files.getByTestId("slider-value").innerText()).toBe("6");
    await page.mouse.move(at(8), box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    await page.getByTestId("settings-alert-upload-concurrency").getByText("Concurrency must be between 1 and 16").waitFor();
    expect(bridge.callsOf("set_max_concurrent_uploads").map((c) => c.args)).toEqual([{ value: 8 }]);
    await expect.poll(() => files.getByTestId("slider-value").innerText()).toBe("4");
  });
});

describe("settings page: updates and diagnostics", () => {
  it("on an alpha build shows the channel and its revert box, never the beta switch", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      scriptSettings(b, { channel: "alpha", beta: true });
      b.store.set("settings-expanded-group", "updates");
      b.fail("install_stable_update", "No stable release found");
    });
    const updates = group(page, "updates");
    await updates.getByText("Channel: Alpha").waitFor();
    expect(await updates.getByRole("switch", { name: "Beta updates" }).count()).toBe(0);
    expect(await updates.getByTestId("revert-box").innerText()).toContain("You are on an alpha build.");
    await screenshots(page, "settings-alpha");
    await updates.getByRole("button", { name: "Revert to Stable" }).click();
    await page.getByTestId("settings-alert-revert").getByText("No stable release found").waitFor();
    expect(bridge.callsOf("install_stable_update")).toHaveLength(1);
  });

  it("on a beta build shows the revert box only once beta updates are off", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      scriptSettings(b, { on_beta: true, beta: true });
      b.store.set("settings-expanded-group", "updates");
    });
    const updates = group(page, "updates");
    await updates.getByText("Channel: Beta").waitFor();
    expect(await updates.getByTestId("revert-box").count()).toBe(0);
    await updates.getByRole("switch", { name: "Beta updates" }).click();
    await updates.getByTestId("revert-box").waitFor();
    expect(await updates.getByTestId("group-summary").innerText()).toBe("Channel: Stable");
    expect((await bridge.waitForCall("set_beta_updates_enabled")).args).toEqual({ enabled: false });
    expect(await updates.getByText("0.6.1").count()).toBe(1);
  });

  it("shows the command's text and what is in force after a setter fails", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      const now = scriptSettings(b);
      b.store.set("settings-expanded-group", "diagnostics");
      b.on("set_log_retention_days", (a) => {
        now.retention = a.days;
        throw new CommandError("Saved, but the older log files could not be removed just now");
      });
      b.on("set_update_check_interval_secs", () => {
        throw new CommandError("Saved, but the update check timer could not be restarted — it runs again after the next start");
      });
    });
    const diagnostics = group(page, "diagnostics");
    await diagnostics.getByText("Advanced").click();
    await page.getByRole("group", { name: "Log retention" }).getByRole("button", { name: "30d" }).click();
    await page.getByText("Saved, but the older log files could not be removed just now").waitFor();
    await expect.poll(() => pressed(page, "Log retention")).toBe("30d");
    expect(bridge.callsOf("get_log_retention_days")).toHaveLength(2);

    await group(page, "updates").getByRole("button", { name: /Updates/ }).click();
    await group(page, "updates").getByText("Advanced").click();
    await page.getByRole("group", { name: "Update check interval" }).getByRole("button", { name: "4h", exact: true }).click();
    expect(bridge.callsOf("set_update_check_interval_secs")).toHaveLength(0);
    await page.getByRole("group", { name: "Update check interval" }).getByRole("button", { name: "12h", exact: true }).click();
    await page.getByText("Saved, but the update check timer could not be restarted").waitFor();
    await expect.poll(() => pressed(page, "Update check interval")).toBe("4h");
    expect(bridge.callsOf("get_update_check_interval_secs")).toHaveLength(2);
  });

  it("changes the log level only when the program took it, and lists alerts in their fixed order", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      scriptSettings(b);
      b.store.set("settings-expanded-group", "diagnostics");
      b.on("set_log_level", (a) => {
        if (a.level === "debug") throw new CommandError("Unknown level");
        return null;
      })
        .fail("set_log_retention_days", "Unsupported log retention period: 30 days")
        .fail("unmount_filesystem", "Failed to unmount: device busy");
    });
    const diagnostics = group(page, "diagnostics");
    await diagnostics.getByText("Logging: Normal").waitFor();
    await diagnostics.getByText("Advanced").click();
    await page.getByRole("group", { name: "Log retention" }).getByRole("button", { name: "30d" }).click();
    await diagnostics.getByRole("button", { name: /^Debug/ }).click();
    await page.getByTestId("settings-alert-log-level").waitFor();
    expect(await diagnostics.getByRole("button", { name: /^Normal/ }).getAttribute("aria-pressed")).toBe("true");
    expect(await diagnostics.getByTestId("group-summary").innerText()).toBe("Logging: Normal");
    expect((await bridge.waitForCall("set_log_level")).args).toEqual({ level: "debug" });

    await group(page, "files-sync").getByRole("button", { name: /Files & Sync/ }).click();
    await group(page, "files-sync").getByRole("button", { name: "Unmount" }).click();
    await page.getByTestId("settings-alert-mount").getByText("Failed to unmount: device busy").waitFor();
    const alerts = page.locator('[data-testid^="settings-alert-"]');
    expect(await alerts.evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")))).toEqual([
      "settings-alert-mount",
      "settings-alert-log-level",
      "settings-alert-log-retention",
    ]);
    await screenshots(page, "settings-alerts");
  });

  it("turns launch at login on and shows what the autostart entry says", async () => {
    const { page, bridge } = await open("/settings", (b) => {
      const now = scriptSettings(b);
      b.store.set("settings-expanded-group", "general");
      b.on("plugin:autostart|enable", () => {
        now.autostart = true;
        return null;
      });
    });
    const toggle = page.getByRole("switch", { name: "Launch at login" });
    await toggle.click();
    await group(page, "general").getByText("Launch at login: On").waitFor();
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    expect(bridge.callsOf("plugin:autostart|enable")).toHaveLength(1);
    await page.getByRole("group", { name: "Theme" }).getByRole("button", { name: "Dark" }).click();
    await until(() => bridge.saved.get("theme") === "dark", "the theme saved");
    await group(page, "general").getByText("Theme: Dark").waitFor();
  });
});
