import { describe, expect, it } from "vitest";

import { activityEmpty, categoryLabel, categoryTone, eventContainer, eventText } from "./activity";

describe("event text", () => {
  it.each([
    ["file_created", "uploaded"],
    ["file_uploaded", "uploaded"],
    ["file_modified", "modified"],
    ["file_updated", "updated"],
    ["file_deleted", "deleted"],
    ["file_moved", "moved"],
    ["file_renamed", "renamed"],
    ["file_downloaded", "downloaded"],
    ["file_viewed", "viewed"],
    ["file_locked", "locked"],
    ["file_unlocked", "unlocked"],
    ["folder_created", "created folder"],
    ["folder_deleted", "deleted folder"],
    ["folder_renamed", "renamed folder"],
    ["folder_moved", "moved folder"],
    ["workspace_created", "created workspace"],
    ["workspace_deleted", "deleted workspace"],
    ["workspace_updated", "updated workspace"],
    ["workspace_member_added", "member added to workspace"],
    ["workspace_member_removed", "member removed from workspace"],
    ["share_created", "created share"],
    ["share_deleted", "deleted share"],
    ["share_updated", "updated share"],
    ["share_member_added", "member added to share"],
    ["share_member_removed", "member removed from share"],
    ["comment_added_to_note", "comment added to note"],
    ["toString", "toString"],
  ])("%s reads %s", (name, verb) => {
    expect(eventText({ name, filename: null })).toBe(verb);
  });

  it("quotes the file name after the verb", () => {
    expect(eventText({ name: "file_uploaded", filename: "Q1 plan.docx" })).toBe('uploaded "Q1 plan.docx"');
    expect(eventText({ name: "note_pinned_by_admin", filename: "a" })).toBe('note pinned by admin "a"');
  });
});

describe("event rows", () => {
  it("badge by subcategory, else category, tinted by category", () => {
    expect(categoryLabel({ category: "storage", subcategory: "upload" })).toBe("upload");
    expect(categoryLabel({ category: "member", subcategory: null })).toBe("member");
    expect(categoryLabel({ category: null, subcategory: null })).toBeNull();
    expect(["storage", "member", "admin", "billing", null].map(categoryTone)).toEqual([
      "primary",
      "success",
      "warning",
      "muted",
      "muted",
    ]);
  });

  it("open the workspace, else the share", () => {
    expect(eventContainer({ workspace_id: "w1", share_id: "s1" })).toEqual({ type: "workspace", id: "w1" });
    expect(eventContainer({ workspace_id: null, share_id: "s1" })).toEqual({ type: "share", id: "s1" });
    expect(eventContainer({ workspace_id: null, share_id: null })).toBeNull();
  });

  it("count a feed as empty without container groups and without other events", () => {
    const bare = { org_id: "o1", org_name: "Acme", workspaces: [], shares: [] };
    const withShare = { ...bare, shares: [{ container_id: "s", container_name: "S", entries: [] }] };
    expect(activityEmpty(null)).toBe(true);
    expect(activityEmpty({ orgs: [bare], other: [] })).toBe(true);
    expect(activityEmpty({ orgs: [bare, withShare], other: [] })).toBe(false);
    expect(activityEmpty({ orgs: [bare], other: [{ name: "file_viewed" }] })).toBe(false);
  });
});
