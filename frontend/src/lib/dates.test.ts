import { describe, expect, it } from "vitest";

import { dayLabel, formatLongDateTime, formatTime, groupByDay, weekDayLabel } from "./dates";

// Local time in New York (the tests' zone, behind UTC).
const NOW = new Date(2025, 2, 10, 9, 0); // Monday, March 10, 2025, 09:00

describe("activity days", () => {
  it("group by UTC date in first-appearance order, labelled against local midnight", () => {
    const events = [
      { id: 1, created: "2025-03-10T13:00:00Z" },
      { id: 2, created: "2025-03-05T10:00:00Z" },
      { id: 3, created: null },
      { id: 4, created: "2025-03-09T12:00:00Z" },
      { id: 5, created: "2025-03-10T01:00:00Z" },
      { id: 6 },
      { id: 7, created: "2025-03-05T23:00:00Z" },
    ];
    const groups = groupByDay(events, (e) => e.created, (key) => dayLabel(key, NOW));
    expect(groups.map((g) => [g.label, g.items.map((e) => e.id)])).toEqual([
      ["Today", [1, 5]],
      ["Mar 5, 2025", [2, 7]],
      ["Yesterday", [4]],
    ]);
  });

  it("put 23:30 local time in a zone behind UTC under the next day", () => {
    // 23:30 on March 9 in New York is 03:30 on March 10 in UTC.
    const late = new Date(2025, 2, 9, 23, 30).toISOString();
    expect(late.slice(0, 10)).toBe("2025-03-10");
    expect(groupByDay([{ created: late }], (e) => e.created, (key) => dayLabel(key, NOW))[0].label).toBe("Today");
  });
});

describe("sync-activity day labels", () => {
  it.each([
    ["2025-03-10", "Today"],
    ["2025-03-09", "Yesterday"],
    ["2025-03-08", "Saturday, March 8"],
    ["2025-03-07", "Friday, March 7"],
    ["2025-03-04", "Tuesday, March 4"],
    ["2025-03-03", "Mar 3, 2025"],
    ["2025-03-11", "Mar 11, 2025"],
  ])("%s reads %s", (key, label) => {
    expect(weekDayLabel(key, NOW)).toBe(label);
  });

  it("count whole days across a change to summer time", () => {
    // Summer time began on March 9, 2025 in New York: that day had 23 hours.
    expect(weekDayLabel("2025-03-08", new Date(2025, 2, 9, 12))).toBe("Yesterday");
  });
});

describe("times", () => {
  it.each([
    ["2025-03-05T20:07:09Z", "3:07 PM", "Mar 5, 2025, 3:07:09 PM"],
    ["not a time", "", "not a time"],
  ])("%s reads %s and %s", (timestamp, time, long) => {
    expect(formatTime(timestamp)).toBe(time);
    expect(formatLongDateTime(timestamp)).toBe(long);
  });

  it("leave a missing time empty", () => {
    expect(formatTime(null)).toBe("");
  });
});
