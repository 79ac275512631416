import type { ActivityResponse, EventEntry, OrgActivityGroup } from "./bindings";

// Events the activity page asks for at first, and again with each "Load more".
export const ACTIVITY_PAGE = 200;

const VERBS: Record<string, string> = {
  file_created: "uploaded",
  file_uploaded: "uploaded",
  file_modified: "modified",
  file_updated: "updated",
  file_deleted: "deleted",
  file_moved: "moved",
  file_renamed: "renamed",
  file_downloaded: "downloaded",
  file_viewed: "viewed",
  file_locked: "locked",
  file_unlocked: "unlocked",
  folder_created: "created folder",
  folder_deleted: "deleted folder",
  folder_renamed: "renamed folder",
  folder_moved: "moved folder",
  workspace_created: "created workspace",
  workspace_deleted: "deleted workspace",
  workspace_updated: "updated workspace",
  workspace_member_added: "member added to workspace",
  workspace_member_removed: "member removed from workspace",
  share_created: "created share",
  share_deleted: "deleted share",
  share_updated: "updated share",
  share_member_added: "member added to share",
  share_member_removed: "member removed from share",
};

// The verb of an event name; an unknown name reads with its underscores as spaces.
export function eventVerb(name: string): string {
  return Object.hasOwn(VERBS, name) ? VERBS[name] : name.replaceAll("_", " ");
}

export function eventText(event: Pick<EventEntry, "name" | "filename">): string {
  const verb = eventVerb(event.name);
  return event.filename ? `${verb} "${event.filename}"` : verb;
}

export function categoryLabel(event: Pick<EventEntry, "category" | "subcategory">): string | null {
  return event.subcategory || event.category || null;
}

// The badge's tint by category.
export function categoryTone(category: string | null | undefined): "primary" | "success" | "warning" | "muted" {
  if (category === "storage") return "primary";
  if (category === "member") return "success";
  if (category === "admin") return "warning";
  return "muted";
}

export function orgHasGroups(org: OrgActivityGroup): boolean {
  return org.workspaces.length > 0 || org.shares.length > 0;
}

// Nothing to list: no organisation with a container group and nothing under "Other".
export function activityEmpty(response: ActivityResponse | null): boolean {
  return !response || (!response.orgs.some(orgHasGroups) && response.other.length === 0);
}

// Where the row's folder button leads: the event's workspace, else its share.
export function eventContainer(event: Pick<EventEntry, "workspace_id" | "share_id">): { type: string; id: string } | null {
  if (event.workspace_id) return { type: "workspace", id: event.workspace_id };
  if (event.share_id) return { type: "share", id: event.share_id };
  return null;
}
