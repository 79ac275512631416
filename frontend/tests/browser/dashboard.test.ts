import { describe, expect, it } from "vitest";

import { useBrowser } from "./fixtures";
import { CommandError, deferred, screenshots, until, type MockBridge } from "./harness";

const open = useBrowser();

function syncing(fields: Record<string, unknown> = {}) {
  return {
    Syncing: {
      processing_count: 0,
      uploading_count: 0,
      total_chunks: 10,
      completed_chunks: 4,
      downloading_active: false,
      recently_downloaded: 0,
      pending_mutations: 0,
      ...fields,
    },
  };
}
const DEGRADED = { Degraded: { stalled_polls: 3 } };

// The sync status and fast-path health the program answers, changed by a test at will.
function scriptSync(b: MockBridge, initial: { status?: unknown; fastPath?: unknown } = {}) {
  const now: { status: unknown; fastPath: unknown } = { status: initial.status, fastPath: initial.fastPath ?? "Healthy" };
  b.on("get_sync_status", () => {
    if (now.status === undefined) throw new CommandError("No database connection");
    return now.status;
  }).on("get_fast_path_health", () => now.fastPath);
  return now;
}

// What the status area shows: the card's test id, its lines and its buttons.
async function statusArea(page: any) {
  const card = page.locator('[data-testid="sync-status"], [data-testid="delayed-changes"]');
  if ((await card.count()) === 0) return null;
  const lines = (await card.locator("span, h2").allInnerTexts()).map((t: string) => t.trim()).filter(Boolean);
  const buttons = (await card.getByRole("button").allInnerTexts()).map((t: string) => t.trim());
  return { card: await card.getAttribute("data-testid"), lines, buttons };
}

describe("sync status card", () => {
  it("shows the delayed-changes card only while sync would otherwise run", async () => {
    let now!: ReturnType<typeof scriptSync>;
    const { page, bridge } = await open("/dashboard", (b) => (now = scriptSync(b)));
    await bridge.waitForCall("get_sync_status");
    await page.getByText("Account Details").waitFor();
    expect(await statusArea(page)).toBeNull();

    const table: [string, unknown, unknown, Awaited<ReturnType<typeof statusArea>>][] = [
      ["connected", "Connected", "Healthy", { card: "sync-status", lines: ["Connected"], buttons: ["Pause"] }],
      ["connected-degraded", "Connected", DEGRADED, { card: "delayed-changes", lines: ["Changes may be delayed"], buttons: ["Check now"] }],
      ["syncing-degraded", syncing({ processing_count: 2 }), DEGRADED, { card: "delayed-changes", lines: ["Changes may be delayed"], buttons: ["Check now"] }],
      ["offline-degraded", "Offline", DEGRADED, { card: "sync-status", lines: ["Waiting for connection..."], buttons: [] }],
      ["paused-degraded", "Paused", DEGRADED, { card: "sync-status", lines: ["Paused"], buttons: ["Continue"] }],
      ["paused", "Paused", "Healthy", { card: "sync-status", lines: ["Paused"], buttons: ["Continue"] }],
    ];
    for (const [name, status, fastPath, shown] of table) {
      now.status = status;
      now.fastPath = fastPath;
      const asked = bridge.callsOf("get_fast_path_health").length;
      await bridge.emit("sync-status-changed");
      await until(() => bridge.callsOf("get_fast_path_health").length > asked, "a refresh");
      await expect.poll(() => statusArea(page), { timeout: 5000 }).toEqual(shown);
      await screenshots(page, `dashboard-${name}`);
    }

    // An error result keeps what was shown.
    now.status = undefined;
    const asked = bridge.callsOf("get_sync_status").length;
    await bridge.emit("sync-status-changed");
    await until(() => bridge.callsOf("get_sync_status").length > asked, "a refresh");
    await page.waitForTimeout(100);
    expect((await statusArea(page))?.lines).toEqual(["Paused"]);
  });

  it("lists what syncing is doing, with Cancel uploads only while files are on their way", async () => {
    let now!: ReturnType<typeof scriptSync>;
    const { page, bridge } = await open("/dashboard", (b) => (now = scriptSync(b)));
    const table: [Record<string, unknown>, string[], string[]][] = [
      [{ processing_count: 1, pending_mutations: 1 }, ["processing 1 file", "1 pending change"], ["Cancel uploads", "Pause"]],
      [{ pending_mutations: 3 }, ["3 pending changes"], ["Pause"]],
      [
        { uploading_count: 2, downloading_active: true, recently_downloaded: 1234, pending_mutations: 1234 },
        ["uploading 2 files", "downloading files in the background…", "1,234 downloaded recently", "1,234 pending changes"],
        ["Cancel uploads", "Pause"],
      ],
      [{ processing_count: 12, uploading_count: 1, downloading_active: true }, ["processing 12 files", "uploading 1 file", "downloading files in the background…"], ["Cancel uploads", "Pause"]],
    ];
    for (const [fields, details, buttons] of table) {
      now.status = syncing(fields);
      await bridge.emit("sync-status-changed");
      await expect.poll(() => statusArea(page), { timeout: 5000 }).toEqual({
        card: "sync-status",
        lines: ["Syncing...", ...details],
        buttons,
      });
    }
    await screenshots(page, "dashboard-syncing");
  });

  it("disables all three actions while one runs, and refreshes at once after Cancel uploads", async () => {
    let now!: ReturnType<typeof scriptSync>;
    const pause = deferred();
    const resume = deferred();
    const { page, bridge } = await open("/dashboard", (b) => {
      now = scriptSync(b, { status: syncing({ uploading_count: 1 }) });
      b.on("pause_sync", () => pause.promise).on("resume_sync", () => resume.promise).on("cancel_all_uploads", () => {
        now.status = "Connected";
        return null;
      });
    });
    const button = (name: string) => page.getByRole("button", { name, exact: true });
    await button("Pause").click();
    await expect.poll(() => button("Cancel uploads").isDisabled()).toBe(true);
    expect(await button("Pause").isDisabled()).toBe(true);
    pause.resolve(null);
    await expect.poll(() => button("Pause").isDisabled()).toBe(false);

    await button("Cancel uploads").click();
    await bridge.waitForCall("cancel_all_uploads");
    await expect.poll(() => statusArea(page)).toEqual({ card: "sync-status", lines: ["Connected"], buttons: ["Pause"] });

    now.status = "Paused";
    await bridge.emit("sync-status-changed");
    await button("Continue").click();
    await expect.poll(() => button("Continue").isDisabled()).toBe(true);
    resume.reject(new Error("bridge gone"));
    await expect.poll(() => button("Continue").isDisabled()).toBe(false);
  });

  it("Check now triggers a sync and reads the health again", async () => {
    const trigger = deferred();
    const { page, bridge } = await open("/dashboard", (b) => {
      scriptSync(b, { status: "Connected", fastPath: DEGRADED });
      b.on("trigger_sync", () => trigger.promise);
    });
    await page.getByRole("button", { name: "Check now" }).click();
    const checking = page.getByRole("button", { name: "Checking…" });
    await checking.waitFor();
    expect(await checking.isDisabled()).toBe(true);
    expect(await checking.locator("svg").getAttribute("class")).toContain("animate-spin");
    const asked = bridge.callsOf("get_fast_path_health").length;
    trigger.resolve(null);
    await page.getByRole("button", { name: "Check now" }).waitFor();
    expect(bridge.callsOf("get_fast_path_health").length).toBe(asked + 1);
  });

  it("stops polling once the user leaves the dashboard", async () => {
    const { page, bridge } = await open("/dashboard", (b) => scriptSync(b, { status: "Connected" }), { clock: true });
    await page.getByText("Connected").waitFor();
    const first = bridge.callsOf("get_sync_status").length;
    await page.clock.runFor(5_000);
    await until(() => bridge.callsOf("get_sync_status").length > first, "a poll after 5 s");
    await page.getByRole("link", { name: "Settings" }).click();
    await page.waitForURL((url) => url.pathname === "/settings");
    const left = bridge.callsOf("get_sync_status").length;
    await page.clock.runFor(10_000);
    await page.waitForTimeout(200);
    expect(bridge.callsOf("get_sync_status").length).toBe(left);
  });
});

describe("banners and cards", () => {
  it("names the organisations out of credits or with a billing problem, and follows credit changes", async () => {
    let overLimit = [{ org_name: "A" }, { org_name: "B" }];
    const { page, bridge } = await open("/dashboard", (b) =>
      b
        .on("get_over_limit_orgs", () => overLimit)
        .on("get_organizations", [
          { org_id: "o1", name: "Acme", billing_error: { kind: "SubscriptionRequired", message: "Subscribe" } },
          { org_id: "o2", name: "Fine Co", billing_error: null },
          { org_id: "o3", name: "Zed", billing_error: { kind: "CreditLimitExceeded", message: "Out" } },
        ]),
    );
    await page.getByText("A, B — uploads and file changes are disabled until credits renew.").waitFor();
    const billing = page.getByTestId("billing-banner");
    expect(await billing.innerText()).toContain("Acme, Zed — syncing is disabled due to a billing issue.");
    expect(await billing.getAttribute("href")).toBe("/organizations");
    await screenshots(page, "dashboard-banners");
    overLimit = [];
    await bridge.emit("credit-usage-changed");
    await page.getByText("Credit limit exceeded").waitFor({ state: "detached" });
    await billing.click();
    await page.waitForURL((url) => url.pathname === "/organizations");
  });

  it("shows the account as the login state tells", async () => {
    const { page } = await open("/dashboard", (b) => b.on("get_login_state", "LoggedOut"));
    await page.getByText("Account Details").waitFor();
    const details = await page.locator("dl").innerText();
    expect(details).toContain("Logged out");
    expect(details).not.toContain("Email");
  });

  it("offers an update until a check finds none, and shows install and check failures", async () => {
    let check: () => unknown = () => null;
    const installation = deferred();
    const { page, bridge } = await open("/dashboard", (b) =>
      b
        .on("get_current_version", "0.6.1")
        .on("check_for_update", () => check())
        .on("install_update", () => installation.promise),
    );
    await page.getByText("Current version: 0.6.1").waitFor();
    expect(await page.getByText("You're on the latest version.").count()).toBe(1);
    await bridge.emit("update-available", { version: "0.7.0", body: "Faster listings", date: null });
    await page.getByText("Version 0.7.0 is available").waitFor();
    expect(await page.getByText("Faster listings").count()).toBe(1);
    await page.getByRole("button", { name: "Install Update" }).click();
    await page.getByText("Sync is paused while the update installs.").waitFor();
    installation.reject(new CommandError("Signature verification failed"));
    await page.getByText("Signature verification failed").waitFor();
    expect(await page.getByText("Sync is paused while the update installs.").count()).toBe(0);
    await screenshots(page, "dashboard-update");

    await page.getByRole("button", { name: "Check for Updates" }).click();
    await page.getByText("You're on the latest version.").waitFor();
    expect(await page.getByText("Signature verification failed").count()).toBe(0);

    check = () => {
      throw new CommandError("Update check failed: 503");
    };
    await page.getByRole("button", { name: "Check for Updates" }).click();
    await page.getByText("Update check failed: 503").waitFor();
  });
});
