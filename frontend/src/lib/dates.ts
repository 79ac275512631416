// Dates as the pages show them: lists are grouped by the UTC date of each item and labelled
// against the local calendar; every text is US English in the user's time zone.

const DAY_MS = 86_400_000;

// The UTC calendar date of a timestamp text: its first ten characters.
export function dateKey(created: string): string {
  return created.slice(0, 10);
}

// A "YYYY-MM-DD" key read as local midnight of that date.
function localMidnight(key: string): Date {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y, m - 1, d);
}

function startOfDay(now: Date): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate());
}

const SHORT_DATE = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric" });
const WEEKDAY_DATE = new Intl.DateTimeFormat("en-US", { weekday: "long", month: "long", day: "numeric" });
const TIME = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit" });
const LONG_DATE_TIME = new Intl.DateTimeFormat("en-US", {
  month: "short",
  day: "numeric",
  year: "numeric",
  hour: "numeric",
  minute: "2-digit",
  second: "2-digit",
});

// "Today", "Yesterday", else "Mar 5, 2025".
export function dayLabel(key: string, now: Date = new Date()): string {
  const day = localMidnight(key);
  const today = startOfDay(now);
  if (day.getTime() === today.getTime()) return "Today";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (day.getTime() === yesterday.getTime()) return "Yesterday";
  return SHORT_DATE.format(day);
}

// "Today", "Yesterday", the weekday within the week ("Friday, March 7"), else "Mar 5, 2025"
// (also for a date in the future).
export function weekDayLabel(key: string, now: Date = new Date()): string {
  const day = localMidnight(key);
  const days = Math.round((startOfDay(now).getTime() - day.getTime()) / DAY_MS);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days >= 2 && days <= 6) return WEEKDAY_DATE.format(day);
  return SHORT_DATE.format(day);
}

function parsed(timestamp: string | null | undefined): Date | null {
  if (!timestamp) return null;
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "3:07 PM"; empty when there is no valid time.
export function formatTime(timestamp: string | null | undefined): string {
  const date = parsed(timestamp);
  return date ? TIME.format(date) : "";
}

// "Mar 5, 2025, 3:07:09 PM"; text that is no time is shown as it is.
export function formatLongDateTime(timestamp: string): string {
  const date = parsed(timestamp);
  return date ? LONG_DATE_TIME.format(date) : timestamp;
}

// Date and time ("3/5/2025, 3:07:09 PM"); text that is no time is shown as it is.
export function formatDateTime(timestamp: string): string {
  const date = parsed(timestamp);
  return date ? date.toLocaleString("en-US") : timestamp;
}

export type DayGroup<T> = { key: string; label: string; items: T[] };

// Groups items by the UTC date of `created`, in the order each date first appears; items
// without a date are left out.
export function groupByDay<T>(
  items: T[],
  createdOf: (item: T) => string | null | undefined,
  label: (key: string) => string,
): DayGroup<T>[] {
  const groups = new Map<string, DayGroup<T>>();
  for (const item of items) {
    const created = createdOf(item);
    if (!created) continue;
    const key = dateKey(created);
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { key, label: label(key), items: [] }));
    group.items.push(item);
  }
  return [...groups.values()];
}
