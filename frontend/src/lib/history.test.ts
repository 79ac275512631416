import { describe, expect, it } from "vitest";

import { entryDetails, entryTitle, formatHistorySize, openLinkLabel, originLabel, parseChangeData, subjectKind } from "./history";

const entry = (change_type: number, data: unknown, current_path: string | null = null) => ({
  change_type,
  change_data: typeof data === "string" ? data : JSON.stringify(data),
  current_path,
});
const title = (type: number, data: unknown) => entryTitle(type, parseChangeData(typeof data === "string" ? data : JSON.stringify(data)));

describe("history titles", () => {
  it.each([
    [1, { name: "a.txt" }, "Created: a.txt"],
    [1, { name: "" }, "Created"],
    [2, { last_known_name: "b.txt" }, "Deleted: b.txt"],
    [2, {}, "Deleted"],
    [3, { old_name: "a", new_name: "b" }, "Renamed: a → b"],
    [3, { new_name: "b" }, "Renamed: ? → b"],
    [3, "{not json", "Renamed: ? → ?"],
    [4, { old_path: "/x" }, "Moved to a different folder"],
    [5, { old_name: "a" }, "Renamed and moved: a → ?"],
    [6, {}, "Upload completed"],
    [7, {}, "Download completed"],
    [8, { note: "Both sides renamed it" }, "Both sides renamed it"],
    [8, {}, "Conflict resolved"],
    [9, { name: "a" }, "Change"],
    [1, "[1, 2]", "Created"],
  ])("type %i with %j reads %s", (type, data, expected) => {
    expect(title(type, data)).toBe(expected);
  });
});

describe("history details", () => {
  it.each([
    [
      entry(1, { name: "a.txt", local_modified: "2025-03-05T20:07:09Z", remote_modified: "" }),
      [
        ["Name", "a.txt"],
        ["Locally modified time", "Mar 5, 2025, 3:07:09 PM"],
      ],
    ],
    [entry(3, { new_name: "b" }, "/Acme/Docs/b"), [["New name", "b"], ["Current path", "/Acme/Docs/b"]]],
    [entry(3, "{not json", "/Acme/b"), [["Current path", "/Acme/b"]]],
    [entry(9, { name: "a" }, "/a"), [["Current path", "/a"]]],
    [entry(9, { name: "a" }), []],
    [
      entry(5, { old_name: "a", new_name: "b", old_path: "/x/a", new_path: "/y/b" }),
      [
        ["Old name", "a"],
        ["New name", "b"],
        ["From path", "/x/a"],
        ["To path", "/y/b"],
      ],
    ],
    [entry(6, { size: 1536 }), [["Size", "1.5 KB"]]],
    [entry(6, { size: "1536" }), []],
    [entry(6, { size: -1 }), []],
    [entry(7, { size: 0, remote_modified: "yesterday" }), [["Size", "0 B"], ["Remotely modified time", "yesterday"]]],
    [entry(2, { last_known_name: "gone.txt" }, ""), [["Last known name", "gone.txt"]]],
    [entry(4, { old_path: "/a", new_path: "/b" }), [["From path", "/a"], ["To path", "/b"]]],
    [
      entry(8, {
        resolution: "kept_remote",
        note: "n",
        reasons: ["name_changed_remotely", "clock_skew", "parent_changed_remotely"],
        local_intent: "rename_and_move",
        base_name: "a",
        local_name: "b",
        remote_name: "c",
      }),
      [
        ["Resolution", "Kept the remote version"],
        ["Note", "n"],
        ["Why it conflicted", "Name was also changed remotely; clock_skew; Folder was also changed remotely"],
        ["You attempted", "Rename and move"],
        ["Name before your change", "a"],
        ["Name you tried to set", "b"],
        ["Name on the server", "c"],
      ],
    ],
    [
      entry(8, { resolution: "merged", reasons: "name_changed_remotely", local_intent: "copy" }),
      [
        ["Resolution", "merged"],
        ["You attempted", "copy"],
      ],
    ],
    [entry(8, { resolution: "kept_local", reasons: [] }), [["Resolution", "Kept the local version"]]],
    [entry(8, { resolution: "renamed", local_intent: "move" }), [["Resolution", "Renamed to avoid the conflict"], ["You attempted", "Move"]]],
  ])("%j lists %j", (e, rows) => {
    expect(entryDetails(e)).toEqual(rows);
  });
});

describe("history labels", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1610612736, "1.5 GB"],
  ])("size %i reads %s", (bytes, text) => {
    expect(formatHistorySize(bytes)).toBe(text);
  });

  it("name the origin, the subject and the link", () => {
    expect([1, 2, 3].map(originLabel)).toEqual(["Local", "Remote", "?"]);
    expect(["folder", "Folder", "file", null].map(subjectKind)).toEqual(["folder", "file", "file", "file"]);
    expect(["file", "folder", "workspace", "share"].map(openLinkLabel)).toEqual([
      "Open file on Quilta",
      "Open folder on Quilta",
      "Open workspace on Quilta",
      "Open workspace on Quilta",
    ]);
  });
});
