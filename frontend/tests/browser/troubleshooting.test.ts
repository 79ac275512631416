import { describe, expect, it } from "vitest";

import { expectOwnReportFollowed, useBrowser } from "./fixtures";
import { CommandError, pauseClock, screenshots, until, type MockBridge } from "./harness";

const open = useBrowser();

const FULL = { expected: 1200, materialised: 1200, missing: 0, missing_bytes: 0, affected: [], blocked: [], blocked_truncated: false };

function failedUploads(total: number, limit: number) {
  return {
    total,
    offset: 0,
    entries: Array.from({ length: Math.min(total, limit) }, (_, i) => ({
      id: i + 1,
      file_name: `scan-${i + 1}.pdf`,
      file_size: 2048,
      error_reason: "Quota exceeded",
      created_at: "2025-03-10T10:00:00Z",
      updated_at: "2025-03-10T10:05:00Z",
      workspace_id: "w1",
      share_id: null,
    })),
  };
}

// A healthy program: full coverage, no faults, no stuck files, no failed uploads.
function scriptHealthy(b: MockBridge) {
  return b
    .on("get_log_directory", "/home/ada/.local/state/quilta/logs")
    .on("get_log_retention_days", 3)
    .on("get_container_sync_faults", [])
    .on("get_stuck_sweep_vetoes", [])
    .on("get_placeholder_coverage", FULL)
    .on("list_failed_uploads", (a) => failedUploads(0, a.limit))
    .on("list_failed_mutations", { total: 0, offset: 0, entries: [] });
}

function failedChange(id: number, mutation_type: string, name: string, error_reason: string, retryable: boolean) {
  return {
    id,
    mutation_type,
    node_type: mutation_type === "mkdir" ? "folder" : "file",
    name,
    error_reason,
    created_at: "2025-03-10T10:00:00Z",
    updated_at: "2025-03-10T10:05:00Z",
    workspace_id: "w1",
    share_id: null,
    retryable,
  };
}

const cardIds = (page: any) =>
  page.locator("main [data-testid]").evaluateAll((els: Element[]) =>
    els.filter((e) => e.parentElement?.classList.contains("max-w-lg")).map((e) => e.getAttribute("data-testid")),
  );

describe("troubleshooting page", () => {
  it("shows only the standing cards on a healthy program", async () => {
    const { page } = await open("/troubleshooting", scriptHealthy);
    await page.getByTestId("coverage").waitFor();
    expect(await cardIds(page)).toEqual(["coverage", "error-report", "login-state", "synchronization", "quit-app", "log-files"]);
    expect(await page.getByTestId("coverage").innerText()).toContain("All 1,200 items in your workspaces are present in the file manager.");
    expect(await page.getByRole("link", { name: "Mount status and log level are in Settings" }).getAttribute("href")).toBe("/settings");
    expect(await page.getByTestId("log-directory").innerText()).toBe("/home/ada/.local/state/quilta/logs");
    expect(await page.getByTestId("log-files").innerText()).toContain("kept for 3 days");
    expect(await page.getByTestId("login-state").innerText()).toMatch(/Session expires\s+1\/1\/2030, 12:00:00 AM/);
    await screenshots(page, "troubleshooting");
  });

  it("tells what is missing and what cannot be placed", async () => {
    const blocked = [
      ...Array.from({ length: 3 }, (_, i) => ({ path: `Acme/Docs/con${i}.txt`, reason: "Reserved name", kind: "unrepresentable" })),
      { path: "Acme/Docs/open.xlsx", reason: "Busy", kind: "retrying" },
    ];
    const { page, bridge } = await open("/troubleshooting", (b) =>
      scriptHealthy(b).on("get_placeholder_coverage", () =>
        bridge.callsOf("get_placeholder_coverage").length > 1
          ? (() => {
              throw new CommandError("No database connection");
            })()
          : {
              expected: 1200,
              materialised: 1197,
              missing: 3,
              missing_bytes: 1536,
              affected: [{ org_name: "Acme", workspace_name: "Docs", expected: 1200, missing: 3, missing_bytes: 1536 }],
              blocked: [...blocked, ...Array.from({ length: 4093 }, (_, i) => ({ path: `Acme/x/${i}`, reason: "r", kind: "unrepresentable" }))],
              blocked_truncated: true,
            },
      ),
    );
    const card = page.getByTestId("coverage");
    await card.waitFor();
    const text = (await card.innerText()).replace(/\s+/g, " ");
    expect(text).toContain("3 of 1,200 items are in your workspaces on the server but do not appear in the file manager (1.5 KiB).");
    expect(text).toContain("Acme / Docs 3 of 1,200 missing");
    expect(await card.getByTestId("unrepresentable").locator("h3").innerText()).toBe("At least 4,096 items cannot be created on Linux");
    expect(text).toContain("This list is capped, so it is not everything");
    expect(await card.getByTestId("retrying").locator("h3").innerText()).toBe("1 change is taking several tries to apply");
    await screenshots(page, "troubleshooting-coverage");
    await card.getByRole("button", { name: "Re-check" }).click();
    await bridge.waitForCall("get_placeholder_coverage", 2);
    await page.waitForTimeout(100);
    expect((await card.innerText()).replace(/\s+/g, " ")).toContain("3 of 1,200 items");
  });

  it("names listings that are not updating and the rows it could not read", async () => {
    const now = Math.floor(Date.now() / 1000);
    const rows = Array.from({ length: 10 }, (_, i) => ({ id: `n${i}`, name: i === 0 ? null : `doc-${i}`, error: "unknown field" }));
    const { page } = await open("/troubleshooting", (b) =>
      scriptHealthy(b).on("get_container_sync_faults", [
        { listing: "workspace shares", ts: now - 30, kept: 40, dropped: 1, rows: [] },
        { listing: "orgs", ts: now - 3 * 3600, kept: 2, dropped: 12, rows },
      ]),
    );
    const faults = page.getByTestId("sync-fault");
    await faults.first().waitFor();
    const first = (await faults.nth(0).innerText()).replace(/\s+/g, " ");
    expect(first).toContain("Shares aren't updating — just now");
    expect(first).toContain("1 item sent by the server couldn't be read by this version of Quilta, so this list is being served from the last good copy — 40 updated normally.");
    expect(await faults.nth(0).locator("li").count()).toBe(0);
    const second = await faults.nth(1).locator("li").allInnerTexts();
    expect(second[0]).toBe("n0 — unknown field");
    expect(second.at(-1)).toBe("… and 2 more");
    expect(await faults.nth(1).locator("h3").innerText()).toBe("Organizations aren't updating — 3h ago");
    await screenshots(page, "troubleshooting-faults");
  });

  it("synchronizes until the next sync-complete, and tells why it could not", async () => {
    let busy = true;
    const { page, bridge } = await open("/troubleshooting", (b) =>
      scriptHealthy(b).on("trigger_sync", () => {
        if (busy) throw new CommandError("Sync already in progress");
        return null;
      }),
    );
    const sync = page.getByTestId("synchronization");
    await sync.getByRole("button", { name: "Synchronize" }).click();
    await sync.getByText("Error: Sync already in progress").waitFor();
    expect(await sync.getByRole("button", { name: "Synchronize" }).isDisabled()).toBe(false);
    busy = false;
    await sync.getByRole("button", { name: "Synchronize" }).click();
    await sync.getByRole("button", { name: "Synchronizing..." }).waitFor();
    const faultLoads = bridge.callsOf("get_container_sync_faults").length;
    await bridge.emit("sync-complete");
    await sync.getByText("Sync completed successfully.").waitFor();
    expect(bridge.callsOf("get_container_sync_faults").length).toBe(faultLoads + 1);
  });

  it("keeps Synchronize disabled while signed out and shows an unknown log folder", async () => {
    const { page } = await open("/troubleshooting", (b) =>
      scriptHealthy(b).on("get_login_state", "LoggedOut").fail("get_log_directory", "not yet").on("get_log_retention_days", 1),
    );
    const sync = page.getByTestId("synchronization");
    await sync.waitFor();
    expect(await sync.getByRole("button", { name: "Synchronize" }).isDisabled()).toBe(true);
    expect(await page.getByTestId("log-directory").innerText()).toBe("Unknown");
    expect(await page.getByRole("button", { name: "Open Log Directory" }).count()).toBe(0);
    expect(await page.getByTestId("log-files").innerText()).toContain("kept for 1 day,");
    expect(await page.getByTestId("login-state").innerText()).toMatch(/Status\s+Logged out/);
  });

  it("previews the ten latest failed uploads and clears them only after confirming", async () => {
    let total = 25;
    const { page, bridge } = await open("/troubleshooting", (b) =>
      scriptHealthy(b)
        .on("list_failed_uploads", (a) => failedUploads(total, a.limit))
        .on("cancel_all_failed_uploads", () => {
          const cleared = total;
          total = 0;
          return cleared;
        })
        .fail("retry_all_failed_uploads", "Not logged in"),
    );
    const card = page.getByTestId("failed-uploads-card");
    await card.waitFor();
    expect(await card.getByTestId("failed-upload").count()).toBe(10);
    expect(await card.innerText()).toContain("Showing the 10 most recent.");
    expect(await card.getByRole("link", { name: "View all 25 failed uploads" }).getAttribute("href")).toBe("/failed-uploads");
    expect((await bridge.waitForCall("list_failed_uploads")).args).toEqual({ limit: 10, offset: 0 });
    await screenshots(page, "troubleshooting-failed-uploads");

    await card.getByRole("button", { name: "Retry all" }).click();
    await card.getByText("Couldn't retry these uploads: Not logged in").waitFor();
    await card.getByRole("button", { name: "Clear all" }).click();
    expect(bridge.callsOf("cancel_all_failed_uploads")).toHaveLength(0);
    await card.getByRole("button", { name: "Cancel", exact: true }).first().click();
    await card.getByRole("button", { name: "Clear all" }).waitFor();
    await card.getByRole("button", { name: "Clear all" }).click();
    await card.getByRole("button", { name: "Confirm clear all?" }).click();
    await card.waitFor({ state: "detached" });
    expect(bridge.callsOf("cancel_all_failed_uploads")).toHaveLength(1);
  });

  it("lists the changes the server refused with their reasons, and retries one where that makes sense", async () => {
    let entries = [
      failedChange(2, "rename", "Plans.pdf", "API error 1: Name not allowed", true),
      failedChange(1, "mkdir", "New folder", "Max retries exceeded: API error 1: busy", false),
    ];
    const { page, bridge } = await open("/troubleshooting", (b) =>
      scriptHealthy(b)
        .on("list_failed_mutations", () => ({ total: entries.length, offset: 0, entries }))
        .on("retry_mutation", (a) => {
          entries = entries.filter((e) => e.id !== a.jobId);
          return null;
        }),
    );
    const card = page.getByTestId("failed-changes-card");
    await card.waitFor();
    const rows = card.getByTestId("failed-change");
    expect(await rows.count()).toBe(2);
    expect(await rows.nth(0).innerText()).toContain("Rename to “Plans.pdf”");
    expect(await rows.nth(0).innerText()).toContain("API error 1: Name not allowed");
    expect(await rows.nth(1).innerText()).toContain("New folder “New folder”");
    expect(await rows.nth(1).getByRole("button").count()).toBe(0);
    await screenshots(page, "troubleshooting-failed-changes");

    await rows.nth(0).getByRole("button", { name: "Retry" }).click();
    expect((await bridge.waitForCall("retry_mutation")).args).toEqual({ jobId: 2 });
    await card.getByText("Rename to “Plans.pdf”").waitFor({ state: "detached" });
    expect(await card.getByTestId("failed-change").count()).toBe(1);
    entries = [];
    await bridge.emit("sync-status-changed");
    await card.waitFor({ state: "detached" });
  });

  it("shows neither the preview line nor the link with exactly ten", async () => {
    const { page } = await open("/troubleshooting", (b) => scriptHealthy(b).on("list_failed_uploads", (a) => failedUploads(10, a.limit)));
    const card = page.getByTestId("failed-uploads-card");
    await card.waitFor();
    expect(await card.innerText()).not.toContain("Showing the");
    expect(await card.getByRole("link").count()).toBe(0);
  });

  it("reloads the failed uploads at most once a second in a burst", async () => {
    const { page, bridge } = await open("/troubleshooting", (b) => scriptHealthy(b).on("list_failed_uploads", (a) => failedUploads(2, a.limit)), {
      clock: true,
    });
    await page.getByTestId("failed-uploads-card").waitFor();
    await until(() => (bridge.listening.get("sync-status-changed") ?? 0) > 0, "the listener");
    await pauseClock(page);
    const before = bridge.callsOf("list_failed_uploads").length;
    for (let i = 0; i < 10; i++) {
      await bridge.emit("sync-status-changed");
      await page.clock.runFor(100);
    }
    await page.clock.runFor(1_000);
    await until(() => bridge.callsOf("list_failed_uploads").length >= before + 2, "the reloads");
    await page.clock.runFor(3_000);
    await page.waitForTimeout(100);
    expect(bridge.callsOf("list_failed_uploads").length).toBe(before + 2);
  });

  it("follows only its own report, and quits through the program", async () => {
    const { page, bridge } = await open("/troubleshooting", (b) =>
      scriptHealthy(b).on("submit_error_report", "r1").fail("quit_app", "Quit refused"),
    );
    const report = page.getByTestId("error-report");
    await report.getByRole("textbox").fill("   ");
    expect(await report.getByRole("button", { name: "Submit Error Report" }).isDisabled()).toBe(true);
    await report.getByRole("textbox").fill("  Nothing syncs  ");
    await report.getByRole("button", { name: "Submit Error Report" }).click();
    await report.getByText("Report saved — we'll keep trying to send it until it goes through.").waitFor();
    expect((await bridge.waitForCall("submit_error_report")).args).toEqual({
      description: "Nothing syncs",
      source: "Troubleshooting",
      reporterEmail: null,
      attachedHistory: null,
    });
    await expectOwnReportFollowed(page, bridge, "Report saved — we'll keep trying to send it until it goes through.");
    await bridge.emit("error-report-status", { id: "r1", state: "failed" });
    await report.getByText("Error: couldn't send this report (it's too large or was rejected). Please contact support.").waitFor();

    await page.getByRole("button", { name: "Quit Quilta" }).click();
    await bridge.waitForCall("quit_app");
    await expect.poll(() => page.getByRole("button", { name: "Quit Quilta" }).isDisabled()).toBe(false);
  });
});
