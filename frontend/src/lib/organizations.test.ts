import { describe, expect, it } from "vitest";

import type { OrgSyncActivityEntry } from "./bindings";
import {
  creditBarTone,
  creditBarWidth,
  daySummary,
  historyLink,
  isManager,
  roleLabel,
  syncDays,
  syncTabOf,
  usageText,
} from "./organizations";

describe("organisation cards", () => {
  it.each([
    [70, "primary", 70, "70.0% used"],
    [70.01, "yellow", 70.01, "70.0% used"],
    [90, "yellow", 90, "90.0% used"],
    [90.5, "destructive", 90.5, "90.5% used"],
    [100, "destructive", 100, "100.0% used"],
    [123.45, "destructive", 100, "123.5% used"],
    [0, "primary", 0, "0.0% used"],
  ])("%d%% used is %s, %d%% full, reading %s", (pct, tone, width, text) => {
    expect(creditBarTone(pct)).toBe(tone);
    expect(creditBarWidth(pct)).toBe(width);
    expect(usageText(pct)).toBe(text);
  });

  it("name the role and tell managers apart", () => {
    expect(["owner", "admin", "member", "", null].map(roleLabel)).toEqual(["Owner", "Admin", "Member", "N/A", "N/A"]);
    expect(["owner", "admin", "member", null].map((p) => isManager({ user_permission: p }))).toEqual([true, true, false, false]);
  });
});

const NOW = new Date(2025, 2, 10, 9, 0);
let nextId = 1;
function change(change_type: number, created: string, fields: Partial<OrgSyncActivityEntry> = {}): OrgSyncActivityEntry {
  return {
    id: nextId++,
    change_type,
    origin: 1,
    local_id: "l1",
    node_kind: "file",
    container_kind: "workspace",
    container_id: "w1",
    container_name: "Docs",
    workspace_id: "w1",
    share_id: null,
    file_name: "a.txt",
    old_file_name: null,
    created,
    can_reveal: true,
    ...fields,
  };
}

describe("sync-activity days", () => {
  it("sort latest first with counts and the summary of each tab", () => {
    const days = syncDays(
      [
        change(2, "2025-03-07T10:00:00Z"),
        change(1, "2025-03-10T12:00:00Z"),
        change(3, "2025-03-10T11:00:00Z"),
        change(5, "2025-03-10T10:00:00Z"),
        change(4, "2025-03-10T09:00:00Z"),
        change(9, "2025-03-10T08:00:00Z"),
        change(2, "2025-03-09T10:00:00Z"),
        change(2, "2025-03-09T09:00:00Z"),
      ],
      NOW,
    );
    expect(days.map((d) => [d.key, d.label, d.entries.length])).toEqual([
      ["2025-03-10", "Today", 5],
      ["2025-03-09", "Yesterday", 2],
      ["2025-03-07", "Friday, March 7", 1],
    ]);
    expect(days.map((d) => daySummary(d, "recent"))).toEqual(["1 new file, 3 changes", "2 deletions", "1 deletion"]);
    expect(days.map((d) => daySummary(d, "new"))).toEqual(["1 new file", "0 new files", "0 new files"]);
    expect(days.map((d) => daySummary(d, "removed"))).toEqual(["0 removed", "2 removed", "1 removed"]);
    expect(daySummary({ created: 0, deleted: 0, changed: 1 }, "recent")).toBe("1 change");
  });

  it("read the tab from the query, Recent activity for anything else", () => {
    expect(["new", "removed", "recent", "old", null].map(syncTabOf)).toEqual(["new", "removed", "recent", "recent", "recent"]);
  });

  it("link each entry to its history with its kind, organisation and container", () => {
    expect(historyLink(change(1, "2025-03-10T12:00:00Z", { local_id: "a/b c", node_kind: "folder" }), "o 1")).toBe(
      "/history/a%2Fb%20c?kind=folder&org=o+1&workspace=w1",
    );
    expect(historyLink(change(1, "2025-03-10T12:00:00Z", { workspace_id: null, share_id: "s&1" }), "shared-with-me")).toBe(
      "/history/l1?kind=file&org=shared-with-me&share=s%261",
    );
  });
});
