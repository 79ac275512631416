import { describe, expect, it } from "vitest";

import { expectOwnReportFollowed, pathOf, syncEntry, useBrowser } from "./fixtures";
import { screenshots, type MockBridge } from "./harness";

const open = useBrowser();

const HISTORY = {
  title: "plan.docx",
  node_kind: "file",
  local_id: "42",
  server_id: "f42",
  workspace_id: "w1",
  share_id: null,
  exists: false,
  open_link: { kind: "file", url: "https://app.quilta.com/f/f42" },
  entries: [
    {
      id: 3,
      node_kind: "file",
      local_id: "42",
      server_id: "f42",
      workspace_id: "w1",
      share_id: null,
      change_type: 2,
      origin: 2,
      change_data: JSON.stringify({ last_known_name: "plan.docx" }),
      current_path: null,
      created: "2025-03-05T20:07:09Z",
    },
    {
      id: 2,
      node_kind: "file",
      local_id: "42",
      server_id: "f42",
      workspace_id: "w1",
      share_id: null,
      change_type: 3,
      origin: 1,
      change_data: JSON.stringify({ new_name: "plan.docx" }),
      current_path: "/Acme/Design/plan.docx",
      created: "2025-03-05T19:00:00Z",
    },
  ],
};

const scripted = (b: MockBridge) => b.on("get_file_history", HISTORY).on("submit_error_report", "r1");

describe("file history page", () => {
  it("asks for a file unless the kind is exactly folder, and marks a deleted node", async () => {
    const { page, bridge } = await open("/history/42?kind=Folder", scripted);
    await page.getByText("plan.docx", { exact: true }).first().waitFor();
    expect((await bridge.waitForCall("get_file_history")).args).toEqual({ subject: { local_id: "42", node_kind: "file" } });
    expect((await page.getByTestId("history-kind").innerText()).replace(/\s+/g, " ")).toBe("File history · deleted");
    const entries = await page.getByTestId("history-entry").allInnerTexts();
    expect(entries[0]).toContain("Remote");
    expect(entries[0]).toContain("Deleted: plan.docx");
    expect(entries[0]).toContain("Mar 5, 2025, 8:07:09 PM");
    expect(entries[1]).toContain("Local");
    expect(entries[1]).toContain("Renamed: ? → plan.docx");
    await page.getByTestId("history-entry").nth(1).getByText("Details").click();
    expect(await page.getByTestId("history-entry").nth(1).locator("dl").innerText()).toMatch(/New name\s+plan\.docx\s+Current path\s+\/Acme\/Design\/plan\.docx/);
    await page.getByRole("button", { name: "Open file on Quilta" }).click();
    expect((await bridge.waitForCall("plugin:opener|open_url")).args).toEqual({ url: "https://app.quilta.com/f/f42" });
    await screenshots(page, "history");
  });

  it("loads the folder's history and shows a load's error", async () => {
    const { page, bridge } = await open("/history/7?kind=folder", (b) => b.fail("get_file_history", "Node not found: 7"));
    await page.getByText("Node not found: 7").waitFor();
    expect((await bridge.waitForCall("get_file_history")).args.subject).toEqual({ local_id: "7", node_kind: "folder" });
    expect(await page.getByTestId("history-kind").innerText()).toBe("Folder history");
    expect(await page.locator("main h2").innerText()).toBe("7");
    expect(await page.getByText("Error report").count()).toBe(0);
  });

  it("goes back in history only when it was entered from that sync activity", async () => {
    const { page } = await open("/organizations/o1/sync-activity", (b) =>
      scripted(b).on("get_org_sync_activity", {
        org_id: "o1",
        org_name: "Acme",
        entries: [syncEntry(1, 1, new Date().toISOString(), { local_id: "42", file_name: "plan.docx", can_reveal: false })],
      }),
    );
    await page.getByTestId("sync-entry").getByRole("link").click();
    await page.waitForURL("**/history/42?kind=file&org=o1&workspace=w1");
    const depth = await page.evaluate(() => history.length);
    await page.getByText("← Back to Sync Activity").click();
    await page.waitForURL((url) => url.pathname === "/organizations/o1/sync-activity");
    expect(await page.evaluate(() => history.length)).toBe(depth);

    // Entered some other way, the link is followed as a link.
    await page.goto(page.url().replace("/organizations/o1/sync-activity", "/history/42?org=o1"));
    await page.getByText("plan.docx", { exact: true }).first().waitFor();
    const before = await page.evaluate(() => history.length);
    await page.getByText("← Back to Sync Activity").click();
    await page.waitForURL((url) => url.pathname === "/organizations/o1/sync-activity");
    expect(await page.evaluate(() => history.length)).toBe(before + 1);
    expect(pathOf(page)).toBe("/organizations/o1/sync-activity");
  });

  it("sends the report with the history and follows only its own delivery", async () => {
    const { page, bridge } = await open("/history/42", scripted);
    expect(await page.getByText("← Back to Organizations").getAttribute("href")).toBe("/organizations");
    await page.getByRole("button", { name: "Send error report" }).click();
    await page.getByText("Report saved — we'll keep trying to send it until it goes through.").waitFor();
    expect((await bridge.waitForCall("submit_error_report")).args).toEqual({
      description: "",
      source: "FileHistory",
      reporterEmail: null,
      attachedHistory: { local_id: "42", node_kind: "file" },
    });
    await expectOwnReportFollowed(page, bridge, "Report saved — we'll keep trying to send it until it goes through.");
  });
});
