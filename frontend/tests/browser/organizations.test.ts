import { describe, expect, it } from "vitest";

import { pathOf, syncEntry, useBrowser } from "./fixtures";
import { CommandError, deferred, screenshots, until, type MockBridge } from "./harness";

const open = useBrowser();

function org(fields: Record<string, unknown>) {
  return {
    org_id: "o1",
    domain: "acme",
    name: "Acme",
    description: null,
    logo: null,
    plan: "Team",
    storage: null,
    user_permission: "owner",
    user_status: null,
    billing_email: null,
    homepage: null,
    created: null,
    updated: null,
    subscriber: true,
    subscriber_cancel: false,
    suspended: false,
    locked: false,
    closed: false,
    accent_color: null,
    background_color: null,
    workspace_count: 2,
    credit_usage: null,
    billing_error: null,
    paused: false,
    ...fields,
  };
}
const usage = (usage_percentage: number, over_limit = false) => ({
  org_id: "o1",
  credit_limits_enabled: true,
  over_limit,
  plan: "Team",
  credits_used: 12345,
  free_credit_allowance: 10000,
  credits_remaining: 0,
  usage_percentage,
  period_end: "2025-04-01",
  days_remaining: 20,
});

describe("organisations page", () => {
  it("shows managers the settings, credits and billing they can act on, and members less", async () => {
    const { page, bridge } = await open("/organizations", (b) =>
      b
        .on("get_organizations", [
          org({ credit_usage: usage(123.45, true), billing_error: { kind: "CreditLimitExceeded", message: "x" }, paused: true, locked: true, subscriber_cancel: true }),
          org({ org_id: "o2", domain: "beta", name: "beta co", user_permission: null, plan: null, billing_error: { kind: "SubscriptionRequired", message: "y" } }),
          org({ org_id: "o3", domain: "gamma", name: "Gamma", user_permission: "admin", homepage: "https://gamma.example" }),
        ])
        .on("refresh_org_credits", null)
        .on("get_org_settings_url", (a) => `https://app.quilta.com/${a.domain}/settings`),
    );
    const cards = page.getByTestId("org-card");
    await cards.first().waitFor();
    const [owner, member, admin] = [cards.nth(0), cards.nth(1), cards.nth(2)];
    const ownerText = await owner.innerText();
    expect(ownerText).toMatch(/Your Role\s+Owner/);
    expect(ownerText).toContain("Paused");
    expect(ownerText).toContain("Locked");
    expect(ownerText).toContain("Cancelling");
    expect(ownerText).toContain("There is a billing issue with this organization. Log in at quilta to resolve it.");
    expect(ownerText).toContain("Over credit limit — uploads and file changes are disabled");
    expect(ownerText).toMatch(/Credits Used\s+12,345 \/ 10,000/);
    expect(ownerText).toContain("123.5% used");
    const bar = owner.getByTestId("credit-bar");
    expect(await bar.getAttribute("style")).toContain("width: 100%");
    expect(await bar.getAttribute("class")).toContain("bg-destructive");
    expect(await owner.getByRole("button", { name: "Resume uploads" }).count()).toBe(1);

    const memberText = await member.innerText();
    expect(memberText).toMatch(/Your Role\s+N\/A/);
    expect(memberText).toMatch(/Plan\s+N\/A/);
    expect(memberText).toContain("There is a billing issue with this organization. Contact an administrator to resolve it.");
    expect(await member.getByTestId("credits").count()).toBe(0);
    expect(await member.getByRole("button", { name: "Organization settings" }).count()).toBe(0);
    expect(await member.locator("div", { hasText: /^B$/ }).count()).toBe(1);

    expect(await admin.innerText()).toMatch(/Credits\s+Not available/);
    expect(await admin.innerText()).toContain("https://gamma.example");
    await admin.getByRole("button", { name: "Organization settings" }).click();
    expect((await bridge.waitForCall("get_org_settings_url")).args).toEqual({ domain: "gamma" });
    expect((await bridge.waitForCall("plugin:opener|open_url")).args).toEqual({ url: "https://app.quilta.com/gamma/settings" });
    expect(bridge.callsOf("refresh_org_credits").map((c) => c.args.orgId)).toEqual(["o1", "o2", "o3"]);
    expect(await page.getByTestId("shared-with-me").getByRole("link", { name: "Sync activity" }).getAttribute("href")).toBe(
      "/organizations/shared-with-me/sync-activity",
    );
    await screenshots(page, "organizations");
  });

  it("shows only the empty card without organisations, and the error box on failure", async () => {
    const empty = await open("/organizations", (b) => b.on("get_organizations", []));
    await empty.page.getByText("No organizations found.").waitFor();
    expect(await empty.page.getByTestId("shared-with-me").count()).toBe(0);

    const failed = await open("/organizations", (b) => b.fail("get_organizations", "Not logged in"));
    await failed.page.getByText("Failed to load organizations: Not logged in").waitFor();
  });

  it("spins the pause toggle while it runs and shows the reloaded state", async () => {
    let paused = false;
    const answer = deferred();
    const { page, bridge } = await open("/organizations", (b) =>
      b
        .on("get_organizations", () => [org({ paused })])
        .on("set_org_paused", async (a) => {
          await answer.promise;
          paused = a.paused;
          throw new CommandError("ignored");
        }),
    );
    await page.getByRole("button", { name: "Pause uploads" }).click();
    const toggle = page.getByRole("button", { name: "Pause uploads" });
    await expect.poll(() => toggle.isDisabled()).toBe(true);
    expect(await toggle.locator("svg").getAttribute("class")).toContain("animate-spin");
    expect((await bridge.waitForCall("set_org_paused")).args).toEqual({ orgId: "o1", paused: true });
    answer.resolve(null);
    await page.getByRole("button", { name: "Resume uploads" }).waitFor();
    expect(await page.getByRole("button", { name: "Resume uploads" }).isDisabled()).toBe(false);
    expect(bridge.callsOf("get_organizations")).toHaveLength(2);
    await bridge.emit("credit-usage-changed");
    await bridge.waitForCall("get_organizations", 3);
  });
});

// Monday, March 10, 2025, 14:00 UTC.
const NOW = new Date("2025-03-10T14:00:00Z");
const ACTIVITY = {
  org_id: "o1",
  org_name: "Acme",
  entries: [
    syncEntry(1, 1, "2025-03-10T12:00:00Z"),
    syncEntry(2, 3, "2025-03-10T11:00:00Z", { old_file_name: "old.txt" }),
    syncEntry(3, 4, "2025-03-10T10:00:00Z"),
    syncEntry(4, 5, "2025-03-10T09:00:00Z"),
    syncEntry(5, 2, "2025-03-07T09:00:00Z", { can_reveal: false }),
    syncEntry(6, 2, "2025-03-03T09:00:00Z"),
  ],
};

describe("sync-activity page", () => {
  const openActivity = async (path: string, script: (b: MockBridge) => void) => {
    const o = await open(path, script, { clock: true });
    await o.page.clock.setFixedTime(NOW);
    return o;
  };

  it("lists the days latest first with their summaries and links between them", async () => {
    const { page } = await openActivity("/organizations/o1/sync-activity", (b) => b.on("get_org_sync_activity", ACTIVITY));
    await page.getByTestId("sync-day").first().waitFor();
    await expect.poll(() => page.title()).toBe("Sync Activity — Acme");
    expect(await page.getByTestId("day-links").innerText()).toMatch(
      /Today \(1 new file, 3 changes\)\s+Friday, March 7 \(1 deletion\)\s+Mar 3, 2025 \(1 deletion\)/,
    );
    const days = page.getByTestId("sync-day");
    const links = async (i: number) => days.nth(i).locator("a[aria-label]").evaluateAll((as) => as.map((a) => a.getAttribute("aria-label") + " " + a.getAttribute("href")));
    expect(await links(0)).toEqual(["top #top", "next #date-2025-03-07"]);
    expect(await links(1)).toEqual(["top #top", "previous #date-2025-03-10", "next #date-2025-03-03"]);
    expect(await links(2)).toEqual(["top #top", "previous #date-2025-03-07"]);
    const renamed = page.getByTestId("sync-entry").nth(1);
    expect((await renamed.innerText()).replace(/\s+/g, " ")).toContain("old.txt → file-2.txt Design 11:00 AM");
    expect(await renamed.getByRole("link").getAttribute("href")).toBe("/history/l2?kind=file&org=o1&workspace=w1");
    expect(await page.getByTestId("sync-entry").nth(4).getByRole("button").count()).toBe(0);
    await screenshots(page, "sync-activity");
  });

  it("switches tabs by rewriting the query and shows Recent activity for an unknown tab", async () => {
    const { page, bridge } = await openActivity("/organizations/o1/sync-activity?tab=old", (b) =>
      b.on("get_org_sync_activity", (a) => (a.tab === "recent" ? ACTIVITY : { ...ACTIVITY, entries: [] })),
    );
    const selected = page.locator('[role="tab"][aria-selected="true"]');
    await page.getByTestId("sync-day").first().waitFor();
    expect(await selected.innerText()).toBe("Recent activity");
    await page.getByRole("tab", { name: "Recent activity" }).click();
    await page.waitForTimeout(100);
    expect(bridge.callsOf("get_org_sync_activity")).toHaveLength(1);
    expect(pathOf(page)).toBe("/organizations/o1/sync-activity?tab=old");

    await page.getByRole("tab", { name: "New files" }).click();
    await page.getByText("No new files in the last 7 days.").waitFor();
    expect(pathOf(page)).toBe("/organizations/o1/sync-activity?tab=new");
    await page.getByRole("tab", { name: "Removed files" }).click();
    await page.getByText("No removed files in the last 7 days.").waitFor();
    await page.getByRole("tab", { name: "Recent activity" }).click();
    await page.getByTestId("sync-day").first().waitFor();
    expect(pathOf(page)).toBe("/organizations/o1/sync-activity");
    expect(bridge.callsOf("get_org_sync_activity").map((c) => c.args)).toEqual([
      { orgId: "o1", tab: "recent", limit: 200 },
      { orgId: "o1", tab: "new", limit: 200 },
      { orgId: "o1", tab: "removed", limit: 200 },
      { orgId: "o1", tab: "recent", limit: 200 },
    ]);
  });

  it("tells why an item could not be revealed, and reloads on transfer changes", async () => {
    const { page, bridge } = await openActivity("/organizations/o1/sync-activity", (b) =>
      b.on("get_org_sync_activity", ACTIVITY).fail("reveal_node", "Node not found: l1"),
    );
    await page.getByTestId("sync-entry").first().getByRole("button", { name: "Show in file manager" }).click();
    await page.getByText("Could not reveal: Node not found: l1").waitFor();
    expect((await bridge.waitForCall("reveal_node")).args).toEqual({ localId: "l1", nodeKind: "file" });
    expect(pathOf(page)).toBe("/organizations/o1/sync-activity");
    await until(() => (bridge.listening.get("transfer-history-changed") ?? 0) > 0, "the listener");
    await bridge.emit("transfer-history-changed");
    await bridge.waitForCall("get_org_sync_activity", 2);
  });

  it("skips reloads while one is in flight, and loads more entries when asked", async () => {
    let held: ReturnType<typeof deferred> | null = null;
    const { page, bridge } = await openActivity("/organizations/o1/sync-activity", (b) =>
      b.on("get_org_sync_activity", async (a) => {
        if (held) await held.promise;
        const more = a.limit <= 200;
        return { ...ACTIVITY, entries: ACTIVITY.entries.slice(0, more ? 4 : 6), has_more: more };
      }),
    );
    await page.getByTestId("sync-day").first().waitFor();
    expect(await page.getByTestId("sync-entry").count()).toBe(4);
    await until(() => (bridge.listening.get("transfer-history-changed") ?? 0) > 0, "the listener");
    held = deferred();
    await bridge.emit("transfer-history-changed");
    await bridge.waitForCall("get_org_sync_activity", 2);
    await bridge.emit("transfer-history-changed");
    await bridge.emit("sync-complete");
    await bridge.emit("transfer-history-changed");
    await page.waitForTimeout(200);
    expect(bridge.callsOf("get_org_sync_activity")).toHaveLength(2);
    const release = held;
    held = null;
    release.resolve(undefined);
    await page.getByRole("button", { name: "Load more" }).click();
    await page.getByTestId("sync-entry").nth(5).waitFor();
    expect(await page.getByRole("button", { name: "Load more" }).count()).toBe(0);
    expect(bridge.callsOf("get_org_sync_activity").map((c) => c.args.limit)).toEqual([200, 200, 400]);
    await bridge.emit("sync-complete");
    await bridge.waitForCall("get_org_sync_activity", 4);
    expect(bridge.callsOf("get_org_sync_activity")[3].args).toEqual({ orgId: "o1", tab: "recent", limit: 400 });
  });

  it("names the failure of a load", async () => {
    const { page } = await openActivity("/organizations/nope/sync-activity", (b) => b.fail("get_org_sync_activity", "Org not found: nope"));
    await page.getByText("Failed to load: Org not found: nope").waitFor();
    expect(await page.title()).toBe("Sync Activity —"); // the browser trims the title
    await screenshots(page, "sync-activity-error");
  });
});
