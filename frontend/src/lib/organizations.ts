// The organisation pages' rules: roles, the credit bar, the sync-activity days and links.
import type { OrgInfo, OrgSyncActivityEntry } from "./bindings";
import { dateKey, weekDayLabel } from "./dates";
import { plural } from "./format";

export function isManager(org: Pick<OrgInfo, "user_permission">): boolean {
  return org.user_permission === "owner" || org.user_permission === "admin";
}

export function roleLabel(permission: string | null | undefined): string {
  return permission ? permission[0].toUpperCase() + permission.slice(1) : "N/A";
}

// The bar's colour above 90 and above 70 per cent used.
export function creditBarTone(percentage: number): "destructive" | "yellow" | "primary" {
  if (percentage > 90) return "destructive";
  if (percentage > 70) return "yellow";
  return "primary";
}

export function creditBarWidth(percentage: number): number {
  return Math.max(0, Math.min(percentage, 100));
}

export function usageText(percentage: number): string {
  return `${percentage.toFixed(1)}% used`;
}

export const SYNC_TABS = [
  { id: "recent", label: "Recent activity" },
  { id: "new", label: "New files" },
  { id: "removed", label: "Removed files" },
] as const;
export type SyncTab = (typeof SYNC_TABS)[number]["id"];

// Entries the sync-activity page asks for at first, and again with each "Load more".
export const SYNC_ACTIVITY_PAGE = 200;

export function syncTabOf(query: string | null): SyncTab {
  return query === "new" || query === "removed" ? query : "recent";
}

export type SyncDay = {
  key: string;
  label: string;
  entries: OrgSyncActivityEntry[];
  created: number;
  deleted: number;
  changed: number;
};

// Days latest first, each with its counts.
export function syncDays(entries: OrgSyncActivityEntry[], now: Date = new Date()): SyncDay[] {
  const days = new Map<string, SyncDay>();
  for (const entry of entries) {
    const key = dateKey(entry.created);
    let day = days.get(key);
    if (!day) days.set(key, (day = { key, label: weekDayLabel(key, now), entries: [], created: 0, deleted: 0, changed: 0 }));
    day.entries.push(entry);
    if (entry.change_type === 1) day.created++;
    else if (entry.change_type === 2) day.deleted++;
    else if (entry.change_type >= 3 && entry.change_type <= 5) day.changed++;
  }
  return [...days.values()].sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
}

export function daySummary(day: Pick<SyncDay, "created" | "deleted" | "changed">, tab: SyncTab): string {
  if (tab === "new") return `${day.created} ${plural(day.created, "new file")}`;
  if (tab === "removed") return `${day.deleted} removed`;
  const parts: string[] = [];
  if (day.created > 0) parts.push(`${day.created} ${plural(day.created, "new file")}`);
  if (day.changed > 0) parts.push(`${day.changed} ${plural(day.changed, "change")}`);
  if (day.deleted > 0) parts.push(`${day.deleted} ${plural(day.deleted, "deletion")}`);
  return parts.join(", ");
}

export function emptySyncText(tab: SyncTab): string {
  if (tab === "new") return "No new files in the last 7 days.";
  if (tab === "removed") return "No removed files in the last 7 days.";
  return "No sync activity in the last 7 days.";
}

// The entry's file history, with the keys the history page reads first.
export function historyLink(entry: OrgSyncActivityEntry, orgId: string): string {
  const query = new URLSearchParams({ kind: entry.node_kind, org: orgId });
  if (entry.workspace_id) query.set("workspace", entry.workspace_id);
  if (entry.share_id) query.set("share", entry.share_id);
  return `/history/${encodeURIComponent(entry.local_id)}?${query}`;
}

export function syncActivityPath(orgId: string): string {
  return `/organizations/${encodeURIComponent(orgId)}/sync-activity`;
}
