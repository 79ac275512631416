import { describe, expect, it } from "vitest";

import { MOUNTED, useBrowser } from "./fixtures";
import { CommandError, deferred, pauseClock, screenshots, until, type MockBridge } from "./harness";

const open = useBrowser();

// Monday, March 10, 2025, 14:00 UTC (the pages run in UTC here).
const NOW = new Date("2025-03-10T14:00:00Z");
const event = (fields: Record<string, unknown>) => ({ name: "file_uploaded", created: "2025-03-10T13:05:00Z", ...fields });
const FEED = {
  orgs: [
    { org_id: "o0", org_name: "Quiet Org", workspaces: [], shares: [] },
    {
      org_id: "o1",
      org_name: "Acme",
      workspaces: [
        {
          container_id: "w1",
          container_name: "Design",
          entries: [
            event({ event_id: "e1", filename: "logo.svg", category: "storage", calling_user_name: "Ada", workspace_id: "w1" }),
            event({ event_id: "e2", name: "folder_created", filename: "Drafts", created: "2025-03-09T10:00:00Z", workspace_id: "w1" }),
            event({ event_id: "e3", name: "file_viewed", created: null, workspace_id: "w1" }),
          ],
        },
      ],
      shares: [
        {
          container_id: "s1",
          container_name: "Client share",
          entries: [event({ event_id: "e4", name: "share_member_added", category: "member", subcategory: "invite", share_id: "s1" })],
        },
      ],
    },
  ],
  other: [event({ event_id: "e5", name: "comment_added", created: "2025-03-05T09:00:00Z" })],
};

async function openActivity(script: (b: MockBridge) => void) {
  const o = await open("/activity", script, { clock: true });
  await o.page.clock.setFixedTime(NOW);
  return o;
}

describe("activity page", () => {
  it("lists organisations with groups, their containers and days, and Other", async () => {
    const { page, bridge } = await openActivity((b) => b.on("get_grouped_activity_events", FEED).on("get_mount_state", "Mounting"));
    await page.getByText("Client share").waitFor();
    const text = await page.locator("main").innerText();
    expect(text).not.toContain("Quiet Org");
    expect(text).toContain("WORKSPACES");
    expect(text).toContain("SHARES");
    const rows = (await page.getByTestId("event-row").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    expect(rows).toEqual([
      'storage uploaded "logo.svg" by Ada 1:05 PM',
      'created folder "Drafts" 10:00 AM',
      "invite member added to share 1:05 PM",
      "comment added 9:00 AM",
    ]);
    const labels = await page.locator('[data-testid="day-group"] h5').allInnerTexts();
    expect(labels).toEqual(["Today", "Yesterday", "Today", "Mar 5, 2025"]);
    expect(await page.locator('button[aria-label="Open in file manager"]').count()).toBe(0);
    expect(bridge.callsOf("get_mount_state")).toHaveLength(2); // the layout's and the page's
    await screenshots(page, "activity");
  });

  it("shows the empty sentence when no organisation has groups and Other is empty", async () => {
    const { page } = await openActivity((b) =>
      b.on("get_grouped_activity_events", { orgs: [FEED.orgs[0]], other: [] }),
    );
    await page.getByText("No recent activity. Events from the last 3 days will appear here.").waitFor();
    await screenshots(page, "activity-empty");
  });

  it("opens the event's container root when mounted at load", async () => {
    const { page, bridge } = await openActivity((b) =>
      b
        .on("get_grouped_activity_events", FEED)
        .on("get_mount_state", MOUNTED)
        .on("open_local_folder", "/home/ada/Quilta/Acme/Client share")
        .on("reveal_path", null),
    );
    await page.getByText("Client share").waitFor();
    // Every row with a workspace or share has the button; the Other row has neither.
    // Shown only under the pointer, so counted whether visible or not.
    expect(await page.locator('button[aria-label="Open in file manager"]').count()).toBe(3);
    const shareRow = page.getByTestId("event-row").filter({ hasText: "member added to share" });
    await shareRow.hover();
    await shareRow.getByRole("button", { name: "Open in file manager" }).click();
    expect((await bridge.waitForCall("open_local_folder")).args).toEqual({ containerType: "share", containerId: "s1", parentId: "s1" });
    expect((await bridge.waitForCall("reveal_path")).args).toEqual({ path: "/home/ada/Quilta/Acme/Client share" });
  });

  it("skips reloads while one is in flight, and loads more events when asked", async () => {
    let held: ReturnType<typeof deferred> | null = null;
    const { page, bridge } = await openActivity((b) =>
      b.on("get_grouped_activity_events", async (a) => {
        if (held) await held.promise;
        return a.limit > 200 ? FEED : { ...FEED, other: [], has_more: true };
      }),
    );
    await page.getByText("Client share").waitFor();
    expect(await page.getByText("comment added").count()).toBe(0);
    held = deferred();
    await bridge.emit("sync-complete");
    await bridge.waitForCall("get_grouped_activity_events", 2);
    await bridge.emit("sync-complete");
    await bridge.emit("sync-complete");
    await page.waitForTimeout(200);
    expect(bridge.callsOf("get_grouped_activity_events")).toHaveLength(2);
    const release = held;
    held = null;
    release.resolve(undefined);
    await page.getByRole("button", { name: "Load more" }).click();
    await page.getByText("comment added").waitFor();
    expect(await page.getByRole("button", { name: "Load more" }).count()).toBe(0);
    expect(bridge.callsOf("get_grouped_activity_events").map((c) => c.args)).toEqual([{ limit: 200 }, { limit: 200 }, { limit: 400 }]);
  });

  it("shows a load's error until the next load", async () => {
    let fail = true;
    const { page, bridge } = await openActivity((b) =>
      b.on("get_grouped_activity_events", () => {
        if (fail) throw new CommandError("No database connection");
        return FEED;
      }),
    );
    await page.getByText("Failed to load activity: No database connection").waitFor();
    await screenshots(page, "activity-error");
    fail = false;
    await bridge.emit("sync-complete");
    await page.getByText("Client share").waitFor();
    expect(await page.getByText("Failed to load activity").count()).toBe(0);
  });
});

function failedPage(total: number, offset: number, limit = 100) {
  const count = Math.max(0, Math.min(limit, total - offset));
  return {
    total,
    offset,
    entries: Array.from({ length: count }, (_, i) => ({
      id: offset + i + 1,
      file_name: `report-${offset + i + 1}.pdf`,
      file_size: 1536,
      error_reason: "Credit limit exceeded",
      created_at: "2025-03-10T10:00:00Z",
      updated_at: "2025-03-10T10:05:00Z",
      workspace_id: "w1",
      share_id: null,
    })),
  };
}

describe("failed-uploads page", () => {
  it.each([
    [1, "1 upload stopped"],
    [2, "2 uploads stopped"],
  ])("with %i failed reads %s", async (total, sentence) => {
    const { page } = await open("/failed-uploads", (b) => b.on("list_failed_uploads", (a) => failedPage(total, a.offset)));
    await page.getByTestId("failed-summary").waitFor();
    expect((await page.getByTestId("failed-summary").innerText()).replace(/\s+/g, " ")).toContain(sentence);
    if (total === 2) await screenshots(page, "failed-uploads");
  });

  it("pages through 100 at a time and lands on the last page when the list shrinks", async () => {
    let total = 345;
    const { page, bridge } = await open("/failed-uploads", (b) => b.on("list_failed_uploads", (a) => failedPage(total, a.offset)));
    const range = page.getByTestId("failed-range");
    await range.waitFor();
    expect(await range.innerText()).toBe("1–100 of 345");
    expect(await page.getByRole("button", { name: "Previous" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("101–200 of 345").waitFor();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("201–300 of 345").waitFor();
    expect(await page.getByTestId("failed-upload").count()).toBe(100);
    total = 150;
    await bridge.emit("sync-status-changed");
    await page.getByText("101–150 of 150").waitFor();
    expect(await page.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    expect(bridge.callsOf("list_failed_uploads").map((c) => c.args.offset)).toEqual([0, 100, 200, 200, 100]);
    expect(bridge.callsOf("list_failed_uploads").every((c) => c.args.limit === 100)).toBe(true);
  });

  it("reloads once at once and once at the end of the window for a burst of changes", async () => {
    const { page, bridge } = await open("/failed-uploads", (b) => b.on("list_failed_uploads", (a) => failedPage(3, a.offset)), {
      clock: true,
    });
    await page.getByTestId("failed-range").waitFor();
    await until(() => (bridge.listening.get("sync-status-changed") ?? 0) > 0, "the listener");
    await pauseClock(page);
    const before = bridge.callsOf("list_failed_uploads").length;
    for (let i = 0; i < 20; i++) {
      await bridge.emit("sync-status-changed");
      await page.clock.runFor(50);
    }
    await until(() => bridge.callsOf("list_failed_uploads").length === before + 1, "the first reload");
    await page.clock.runFor(1_100);
    await until(() => bridge.callsOf("list_failed_uploads").length === before + 2, "the trailing reload");
    await page.clock.runFor(5_000);
    await page.waitForTimeout(100);
    expect(bridge.callsOf("list_failed_uploads").length).toBe(before + 2);
  });

  it("retries a row and reloads whatever the answer", async () => {
    const { page, bridge } = await open("/failed-uploads", (b) =>
      b.on("list_failed_uploads", (a) => failedPage(2, a.offset)).fail("retry_upload", "Upload 1 is not failed"),
    );
    await page.getByTestId("failed-upload").first().getByRole("button", { name: "Retry" }).click();
    expect((await bridge.waitForCall("retry_upload")).args).toEqual({ jobId: 1 });
    await bridge.waitForCall("list_failed_uploads", 2);
    const card = page.getByTestId("failed-upload").first();
    expect(await card.innerText()).toContain("1.5 KB");
    expect(await card.innerText()).toContain("3/10/2025, 10:05:00 AM");
  });
});
