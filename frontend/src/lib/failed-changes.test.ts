import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { describeChange, EMPTY_FAILED_CHANGE_PAGE, fetchFailedChanges } from "./failed-changes";
import { bridgeStub } from "./test-bridge";

describe("describeChange", () => {
  it.each([
    ["rename", "file", "Plans.pdf", "Rename to “Plans.pdf”"],
    ["rename", "file", "", "Rename of a file"],
    ["rename_and_move", "folder", "Q3", "Rename and move to “Q3”"],
    ["move", "folder", "Drafts", "Move of “Drafts”"],
    ["move", "note", "", "Move of a note"],
    ["delete", "file", "old.txt", "Delete of “old.txt”"],
    ["delete", "folder", "", "Delete of a folder"],
    ["transfer", "folder", "Archive", "Move of “Archive” to another workspace or share"],
    ["mkdir", "folder", "New folder", "New folder “New folder”"],
    ["something", "file", "x", "Change of “x”"],
  ])("%s of a %s named %j reads %s", (mutation_type, node_type, name, text) => {
    expect(describeChange({ mutation_type, node_type, name })).toBe(text);
  });
});

describe("fetchFailedChanges", () => {
  const bridge = bridgeStub();
  let errors: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    bridge.install();
    errors = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    bridge.remove();
    errors.mockRestore();
  });

  it("asks for the page and gives its data", async () => {
    const page = { total: 1, offset: 0, entries: [{ id: 7 }] };
    const call = fetchFailedChanges(10, 0);
    expect(bridge.last()).toMatchObject({ cmd: "list_failed_mutations", args: { limit: 10, offset: 0 } });
    bridge.answer(true, page);
    expect(await call).toEqual(page);
    expect(errors).not.toHaveBeenCalled();
  });

  it("gives the empty page and logs on an error result", async () => {
    const call = fetchFailedChanges(10, 0);
    bridge.answer(false, "No database connection");
    expect(await call).toEqual(EMPTY_FAILED_CHANGE_PAGE);
    expect(errors).toHaveBeenCalledWith("Failed to list failed changes:", expect.anything());
  });
});
