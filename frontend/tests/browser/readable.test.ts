// Long names and a narrow window: what a user must still be able to read on each page, measured
// on the laid-out page (characters inside the window and inside every box that clips them), and
// nothing running past the window's edge.
import { describe, expect, it } from "vitest";

import { MOUNTED, syncEntry, useBrowser } from "./fixtures";
import { deferred, pastTheEdge, screenshot, visibleTexts, type MockBridge, type Opened } from "./harness";

const open = useBrowser();

const LONG_ORG = "Acme Worldwide Holdings International Limited";
const LONG_WORKSPACE = "Engineering and Product Design Workspace";
const LONG_EMAIL = "ada.lovelace-byron.analytical-engine@research-department.acme-worldwide.example";
const LONG_WORD = `https://releases.example/notes/${"x".repeat(120)}/end-of-notes`;
const LONG_FOLDER = `/home/ada/Applications/${"quilta-desktop-unpacked-copy-".repeat(4)}0.6.1`;
// No hyphen or slash to break at for a long way: the text must wrap inside a word.
const UNBROKEN_FOLDER = `/home/ada/Applications/${"quiltadesktopunpackedcopy".repeat(5)}/0.6.1`;
const OLD_NAME = "Quarterly-financial-report-FINAL-v12-reviewed-by-legal.xlsx";
const NEW_NAME = "Board-meeting-minutes-2025-03-10-approved-final-signed.docx";
const blockedPath = (n: number) => `Acme/Design/N/Quarterly-financial-report-FINAL-v12-reviewed-by-legal-${String(n).padStart(2, "0")}.pdf`;

// Monday, March 10, 2025, 14:00 UTC.
const NOW = new Date("2025-03-10T14:00:00Z");

type Case = {
  name: string;
  path: string;
  script: (b: MockBridge) => void;
  // Brings the page to the state that is looked at.
  arrange: (o: Opened) => Promise<void>;
  // Readable at every width, whole.
  read: string[];
  // Not on the page at all.
  absent?: string[];
  // Further checks at each width.
  check?: (o: Opened) => Promise<void>;
};

const syncingWith = (fields: Record<string, unknown>) => ({
  Syncing: {
    processing_count: 0,
    uploading_count: 0,
    total_chunks: 0,
    completed_chunks: 0,
    downloading_active: false,
    recently_downloaded: 0,
    pending_mutations: 0,
    ...fields,
  },
});

// The activity page's first answers, held until the case lets them go.
const mountState = deferred();
const firstFeed = deferred();

const signedInAs = (email: string) => ({ LoggedIn: { user_id: "u1", user_email: email, expires_at: "2030-01-01T00:00:00Z" } });

const CASES: Case[] = [
  {
    name: "dashboard-release-notes",
    path: "/dashboard",
    script: (b) => b.on("get_login_state", signedInAs(LONG_EMAIL)).on("get_current_version", "0.6.1").on("get_sync_status", "Connected"),
    arrange: async ({ page, bridge }) => {
      await page.getByText("Current version: 0.6.1").waitFor();
      await bridge.emit("update-available", { version: "0.7.0", body: `Faster listings. Details: ${LONG_WORD}`, date: null });
      await page.getByText("Version 0.7.0 is available").waitFor();
    },
    read: ["Version 0.7.0 is available", "end-of-notes", LONG_EMAIL],
  },
  {
    name: "dashboard-cannot-update",
    path: "/dashboard",
    script: (b) =>
      b
        .on("get_current_version", "0.6.1")
        .on("get_sync_status", "Connected")
        .fail("check_for_update", `This copy of Quilta cannot update itself: ${UNBROKEN_FOLDER} is not an unpacked Quilta package in a folder you can write`),
    arrange: async ({ page }) => {
      await page.getByText("Current version: 0.6.1").waitFor();
      await page.getByRole("button", { name: "Check for Updates" }).click();
      await page.getByText("is not an unpacked Quilta package").waitFor();
    },
    read: ["This copy of Quilta cannot update itself: ", UNBROKEN_FOLDER, " is not an unpacked Quilta package in a folder you can write"],
    absent: ["You're on the latest version."],
  },
  {
    name: "dashboard-syncing",
    path: "/dashboard",
    script: (b) =>
      b.on("get_sync_status", syncingWith({ uploading_count: 2, downloading_active: true, recently_downloaded: 1234, pending_mutations: 7 })),
    arrange: async ({ page }) => {
      await page.getByText("uploading 2 files").waitFor();
    },
    read: ["Syncing...", "uploading 2 files", "downloading files in the background…", "1,234 downloaded recently", "7 pending changes"],
    // Each detail is a line of its own, with nothing standing before it.
    check: async ({ page }) => {
      const lines = await page.getByTestId("sync-status").locator("span.text-sm").allInnerTexts();
      expect(lines).toEqual(["uploading 2 files", "downloading files in the background…", "1,234 downloaded recently", "7 pending changes"]);
    },
  },
  {
    name: "settings-long-attention",
    path: "/settings",
    script: (b) =>
      b
        .on("get_mount_state", { Error: { message: `Failed to mount ${LONG_FOLDER}: the folder is not empty and holds files of another program` } })
        .on("get_mount_path_preference", LONG_FOLDER)
        .on("get_log_level", "info")
        .on("get_log_retention_days", 3)
        .on("get_log_retention_days_options", [3, 7])
        .on("get_max_concurrent_uploads", 4)
        .on("get_max_concurrent_uploads_bounds", { min: 1, max: 16, default: 4 })
        .on("get_current_version", "0.6.1")
        .on("get_update_channel", "stable")
        .on("plugin:autostart|is_enabled", false),
    arrange: async ({ page }) => {
      await page.getByTestId("settings-group-files-sync").getByTestId("group-summary").getByText("Error: Failed to mount").waitFor();
    },
    read: ["General", "Files & Sync", "Updates", "Diagnostics", "Error: Failed to mount /home/ada/"],
    // Every group title stands on one line.
    check: async ({ page }) => {
      const lines = await page.getByTestId("group-summary").locator("xpath=preceding-sibling::span[1]").evaluateAll((spans) =>
        spans.map((s) => {
          const range = document.createRange();
          range.selectNodeContents(s);
          return `${s.textContent}: ${new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size}`;
        }),
      );
      expect(lines).toEqual(["General: 1", "Files & Sync: 1", "Updates: 1", "Diagnostics: 1"]);
    },
  },
  {
    name: "sync-activity-renames",
    path: "/organizations/o1/sync-activity",
    script: (b) =>
      b.on("get_org_sync_activity", {
        org_id: "o1",
        org_name: LONG_ORG,
        entries: [
          syncEntry(1, 3, "2025-03-10T12:00:00Z", { old_file_name: OLD_NAME, file_name: "short.xlsx", container_name: LONG_WORKSPACE }),
          syncEntry(2, 3, "2025-03-10T11:00:00Z", { old_file_name: "notes.txt", file_name: NEW_NAME, container_name: LONG_WORKSPACE }),
          syncEntry(3, 5, "2025-03-10T10:00:00Z", { old_file_name: OLD_NAME, file_name: NEW_NAME, container_name: "Design" }),
          syncEntry(4, 1, "2025-03-10T09:00:00Z", { file_name: NEW_NAME, container_name: LONG_WORKSPACE }),
        ],
      }),
    arrange: async ({ page }) => {
      await page.getByTestId("sync-entry").first().waitFor();
    },
    read: [LONG_ORG],
    // Both names of a rename: the start and the distinguishing end of each, the container's
    // start and the time.
    check: async ({ page }) => {
      const rows = page.getByTestId("sync-entry");
      const shown = [
        /^Quarterly-.*legal\.xlsx→short\.xlsxEngin.*12:00 PM$/,
        /^notes\.txt→Board-.*signed\.docxEngin.*11:00 AM$/,
        /^Quarterly.*legal\.xlsx→Board-.*signed\.docxDesign10:00 AM$/,
        /^Board-meeting-.*signed\.docxEngin.*9:00 AM$/,
      ];
      for (const [i, want] of shown.entries())
        expect((await visibleTexts(page, `[data-testid="sync-entry"]:nth-child(${i + 1})`)).join(""), `row ${i + 1}`).toMatch(want);
      // The full names on hover.
      const titles = await rows.nth(2).locator("[title]").evaluateAll((es) => es.map((e) => e.getAttribute("title")));
      expect(titles).toEqual(expect.arrayContaining([OLD_NAME, NEW_NAME]));
    },
  },
  {
    name: "troubleshooting-coverage",
    path: "/troubleshooting",
    script: (b) =>
      b
        .on("get_login_state", signedInAs(LONG_EMAIL))
        .on("get_log_directory", `/home/ada/.local/state/${"quilta-logs-".repeat(8)}end`)
        .on("get_log_retention_days", 3)
        .on("get_container_sync_faults", [])
        .on("get_stuck_sweep_vetoes", [])
        .on("list_failed_uploads", { total: 0, offset: 0, entries: [] })
        .on("list_failed_mutations", { total: 0, offset: 0, entries: [] })
        .on("get_placeholder_coverage", {
          expected: 100000,
          materialised: 99544,
          missing: 456,
          missing_bytes: 0,
          affected: [
            { org_name: LONG_ORG, workspace_name: LONG_WORKSPACE, expected: 100000, missing: 456, missing_bytes: 0 },
            { org_name: "Acme", workspace_name: "Docs", expected: 10, missing: 1, missing_bytes: 0 },
          ],
          blocked: Array.from({ length: 25 }, (_, i) => ({ path: blockedPath(i + 1), reason: "The name ends with a space", kind: "unrepresentable" })),
          blocked_truncated: false,
        }),
    arrange: async ({ page }) => {
      await page.getByTestId("unrepresentable").waitFor();
    },
    // The distinguishing end of every blocked path.
    read: [...Array.from({ length: 25 }, (_, i) => blockedPath(i + 1).slice(-12)), LONG_EMAIL, "quilta-logs-end"],
    // Of each affected line: the organisation's start, the workspace's start and end, the count.
    check: async ({ page }) => {
      const shown = [/^Acme .*\/Engineering.*Design Workspace456 of 100,000 missing$/, /^Acme\/Docs1 of 10 missing$/];
      for (const [i, want] of shown.entries())
        expect((await visibleTexts(page, `[data-testid="coverage"] ul > li:nth-child(${i + 1})`)).join(""), `line ${i + 1}`).toMatch(want);
    },
  },
  {
    name: "activity-loading",
    path: "/activity",
    script: (b) =>
      b.on("get_mount_state", () => mountState.promise.then(() => MOUNTED)).on("get_grouped_activity_events", async () => {
        await firstFeed.promise;
        return {
          orgs: [
            {
              org_id: "o1",
              org_name: LONG_ORG,
              workspaces: [
                {
                  container_id: "w1",
                  container_name: LONG_WORKSPACE,
                  entries: [
                    { event_id: "e1", name: "file_uploaded", filename: NEW_NAME, category: "storage", calling_user_name: LONG_EMAIL, created: "2025-03-10T13:05:00Z", workspace_id: "w1" },
                  ],
                },
              ],
              shares: [],
            },
          ],
          other: [],
        };
      }),
    // Until the first answer the page says it is loading, never that there is nothing.
    arrange: async ({ page, bridge }) => {
      const loadingOnly = async () => {
        expect(await page.getByText("No recent activity.").count()).toBe(0);
        await page.getByText("Loading activity...").waitFor();
      };
      await page.getByRole("heading", { name: "Recent Activity" }).waitFor();
      await loadingOnly();
      mountState.resolve(null);
      await bridge.waitForCall("get_grouped_activity_events");
      await loadingOnly();
      await screenshot(page, "long-activity-loading");
      firstFeed.resolve(null);
      await page.getByText(LONG_WORKSPACE).waitFor();
    },
    read: [LONG_ORG, LONG_WORKSPACE, "1:05 PM"],
    absent: ["Loading activity...", "No recent activity."],
  },
  {
    name: "not-found",
    path: "/no/such/page",
    script: () => {},
    arrange: async ({ page }) => {
      await page.getByText("Not found: /no/such/page").waitFor();
    },
    read: ["404", "Not found: /no/such/page"],
    // The app's frame stays, and a link leads back to the dashboard.
    check: async ({ page }) => {
      expect(await page.locator('[data-sidebar="trigger"]').count()).toBe(1);
      const back = page.getByRole("link", { name: "Back to Dashboard" });
      expect(await back.getAttribute("href")).toBe("/dashboard");
    },
  },
];

describe("long names and a narrow window", () => {
  it.each(CASES)("$name", async (c) => {
    const o = await open(c.path, c.script, { clock: true });
    await o.page.clock.setFixedTime(NOW);
    await c.arrange(o);
    for (const width of [1024, 600]) {
      await o.page.setViewportSize({ width, height: 768 });
      await o.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await screenshot(o.page, `long-${c.name}-${width}`);
      const texts = await visibleTexts(o.page);
      const shown = texts.join("");
      for (const want of c.read) expect(shown, `${want} at ${width} px`).toContain(want);
      for (const gone of c.absent ?? []) expect(await o.page.getByText(gone).count(), `${gone} at ${width} px`).toBe(0);
      expect(await pastTheEdge(o.page), `at ${width} px`).toEqual([]);
      await c.check?.(o);
    }
  });
});
