import type { FastPathHealth, SyncStatusState } from "./bindings";
import { formatCount, plural } from "./format";

export type Syncing = Extract<SyncStatusState, { Syncing: unknown }>["Syncing"];

export function syncingOf(status: SyncStatusState | null): Syncing | null {
  return typeof status === "object" && status !== null && "Syncing" in status ? status.Syncing : null;
}

// Late remote changes matter only while sync would otherwise be running.
export function changesDelayed(status: SyncStatusState | null, fastPath: FastPathHealth): boolean {
  const degraded = typeof fastPath === "object" && fastPath !== null && "Degraded" in fastPath;
  return degraded && status !== "Offline" && status !== "Paused";
}

// The small lines under "Syncing...", in order, each only when it has something to say.
export function syncingDetails(s: Syncing): string[] {
  const lines: string[] = [];
  if (s.processing_count > 0) lines.push(`processing ${s.processing_count} ${plural(s.processing_count, "file")}`);
  if (s.uploading_count > 0) lines.push(`uploading ${s.uploading_count} ${plural(s.uploading_count, "file")}`);
  if (s.downloading_active) {
    lines.push("downloading files in the background…");
    if (s.recently_downloaded > 0) lines.push(`${formatCount(s.recently_downloaded)} downloaded recently`);
  }
  if (s.pending_mutations > 0)
    lines.push(`${formatCount(s.pending_mutations)} ${plural(s.pending_mutations, "pending change")}`);
  return lines;
}

export function canCancelUploads(s: Syncing | null): boolean {
  return s !== null && (s.processing_count > 0 || s.uploading_count > 0);
}
