// The file history page's rules: entry titles and details from an entry's change data.
import type { FileHistoryEntry } from "./bindings";
import { formatLongDateTime } from "./dates";

export const CHANGE_TYPE_LABELS: Record<number, string> = {
  1: "Created",
  2: "Deleted",
  3: "Renamed",
  4: "Moved",
  5: "Renamed and moved",
  6: "Upload completed",
  7: "Download completed",
  8: "Conflict resolved",
};

export function originLabel(origin: number): string {
  return origin === 1 ? "Local" : origin === 2 ? "Remote" : "?";
}

type ChangeData = Record<string, unknown>;

// Text that does not parse to a record counts as an empty record.
export function parseChangeData(text: string): ChangeData {
  try {
    const value = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

const named = (word: string, name: unknown) => (text(name) ? `${word}: ${name}` : word);
const renamed = (data: ChangeData) => `${text(data.old_name) ?? "?"} → ${text(data.new_name) ?? "?"}`;

export function entryTitle(changeType: number, data: ChangeData): string {
  switch (changeType) {
    case 1:
      return named("Created", data.name);
    case 2:
      return named("Deleted", data.last_known_name);
    case 3:
      return `Renamed: ${renamed(data)}`;
    case 4:
      return "Moved to a different folder";
    case 5:
      return `Renamed and moved: ${renamed(data)}`;
    case 6:
      return "Upload completed";
    case 7:
      return "Download completed";
    case 8:
      return text(data.note) ?? "Conflict resolved";
    default:
      return "Change";
  }
}

// Sizes on this page: one decimal in every unit.
export function formatHistorySize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

const RESOLUTIONS: Record<string, string> = {
  kept_remote: "Kept the remote version",
  kept_local: "Kept the local version",
  renamed: "Renamed to avoid the conflict",
};
const REASONS: Record<string, string> = {
  name_changed_remotely: "Name was also changed remotely",
  parent_changed_remotely: "Folder was also changed remotely",
};
const INTENTS: Record<string, string> = { rename: "Rename", move: "Move", rename_and_move: "Rename and move" };

const translated = (table: Record<string, string>, value: string) => (Object.hasOwn(table, value) ? table[value] : value);

export type DetailRow = [label: string, value: string];

type Field = [label: string, key: string, kind?: "time" | "size" | Record<string, string> | "reasons"];
const NAMES: Field[] = [
  ["Old name", "old_name"],
  ["New name", "new_name"],
];
const PATHS: Field[] = [
  ["From path", "old_path"],
  ["To path", "new_path"],
];
const FIELDS: Record<number, Field[]> = {
  1: [
    ["Name", "name"],
    ["Locally modified time", "local_modified", "time"],
    ["Remotely modified time", "remote_modified", "time"],
  ],
  2: [["Last known name", "last_known_name"]],
  3: NAMES,
  4: PATHS,
  5: [...NAMES, ...PATHS],
  6: [["Size", "size", "size"]],
  7: [
    ["Size", "size", "size"],
    ["Remotely modified time", "remote_modified", "time"],
  ],
  8: [
    ["Resolution", "resolution", RESOLUTIONS],
    ["Note", "note"],
    ["Why it conflicted", "reasons", "reasons"],
    ["You attempted", "local_intent", INTENTS],
    ["Name before your change", "base_name"],
    ["Name you tried to set", "local_name"],
    ["Name on the server", "remote_name"],
  ],
};

function detailValue(value: unknown, kind: Field[2]): string | null {
  if (kind === "size") {
    const n = typeof value === "bigint" ? Number(value) : value;
    return typeof n === "number" && Number.isFinite(n) && n >= 0 ? formatHistorySize(n) : null;
  }
  if (kind === "reasons") {
    if (!Array.isArray(value) || value.length === 0) return null;
    return value.map((r) => translated(REASONS, String(r))).join("; ");
  }
  const t = text(value);
  if (t === null) return null;
  if (kind === "time") return formatLongDateTime(t);
  if (kind) return translated(kind, t);
  return t;
}

export function entryDetails(entry: Pick<FileHistoryEntry, "change_type" | "change_data" | "current_path">): DetailRow[] {
  const data = parseChangeData(entry.change_data);
  const rows: DetailRow[] = [];
  for (const [label, key, kind] of FIELDS[entry.change_type] ?? []) {
    const value = detailValue(data[key], kind);
    if (value !== null) rows.push([label, value]);
  }
  if (text(entry.current_path)) rows.push(["Current path", entry.current_path as string]);
  return rows;
}

// The subject's kind from the "kind" query: only "folder" names a folder.
export function subjectKind(kind: string | null): "file" | "folder" {
  return kind === "folder" ? "folder" : "file";
}

export function openLinkLabel(kind: string): string {
  if (kind === "file") return "Open file on Quilta";
  if (kind === "folder") return "Open folder on Quilta";
  return "Open workspace on Quilta";
}
