import { commands, type FailedMutationInfo, type FailedMutationPage } from "./bindings";
import { pageOrEmpty } from "./failed-uploads";

export const FAILED_CHANGES_PREVIEW_LIMIT = 10;

export const EMPTY_FAILED_CHANGE_PAGE: FailedMutationPage = Object.freeze({ total: 0, offset: 0, entries: [] }) as FailedMutationPage;

export function fetchFailedChanges(limit: number, offset: number): Promise<FailedMutationPage> {
  return pageOrEmpty(() => commands.listFailedMutations(limit, offset), EMPTY_FAILED_CHANGE_PAGE, "Failed to list failed changes:");
}

type Change = Pick<FailedMutationInfo, "mutation_type" | "node_type" | "name">;

function item(change: Change): string {
  if (change.name) return `“${change.name}”`;
  return change.node_type === "folder" ? "a folder" : change.node_type === "note" ? "a note" : "a file";
}

// What the user did, in the words of the list: "Rename to “Plans”", "Delete of a file".
export function describeChange(change: Change): string {
  switch (change.mutation_type) {
    case "rename":
      return change.name ? `Rename to ${item(change)}` : `Rename of ${item(change)}`;
    case "rename_and_move":
      return change.name ? `Rename and move to ${item(change)}` : `Rename and move of ${item(change)}`;
    case "move":
      return `Move of ${item(change)}`;
    case "delete":
      return `Delete of ${item(change)}`;
    case "transfer":
      return `Move of ${item(change)} to another workspace or share`;
    case "mkdir":
      return `New folder ${item(change)}`;
    default:
      return `Change of ${item(change)}`;
  }
}
