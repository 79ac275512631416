// The settings page's groups, the remembered open group and the control labels.
import { withSettings } from "./platform";

export const SETTINGS_GROUPS = [
  { id: "general", title: "General" },
  { id: "files-sync", title: "Files & Sync" },
  { id: "updates", title: "Updates" },
  { id: "diagnostics", title: "Diagnostics" },
] as const;

const EXPANDED_KEY = "settings-expanded-group";
const LEGACY_EXPANDED_KEY = "settings-expanded-groups";

// The open group, migrating the older list form once; any store failure gives no open group.
export async function loadExpandedGroup(): Promise<string> {
  try {
    return await withSettings(async (store) => {
      const current = await store.get<unknown>(EXPANDED_KEY);
      if (typeof current === "string") return current;
      const legacy = await store.get<unknown>(LEGACY_EXPANDED_KEY);
      if (!Array.isArray(legacy)) return "";
      const first = typeof legacy[0] === "string" ? legacy[0] : "";
      await store.delete(LEGACY_EXPANDED_KEY);
      await store.set(EXPANDED_KEY, first);
      await store.save();
      return first;
    });
  } catch {
    return "";
  }
}

export async function saveExpandedGroup(id: string): Promise<void> {
  await withSettings(async (store) => {
    await store.set(EXPANDED_KEY, id);
    await store.save();
  });
}

export function intervalLabel(secs: number): string {
  return `${secs / 3600}h`;
}

export function retentionLabel(days: number): string {
  return `${days}d`;
}

export function channelLabel(channel: string, betaEnabled: boolean): string {
  if (channel === "alpha") return "Alpha";
  return betaEnabled ? "Beta" : "Stable";
}

// The fixed display order of the error alerts.
export const ERROR_SLOTS = ["mount", "upload-concurrency", "revert", "update-interval", "log-level", "log-retention"] as const;
export type ErrorSlot = (typeof ERROR_SLOTS)[number];
