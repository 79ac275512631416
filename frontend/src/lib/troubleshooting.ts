// The troubleshooting page's formats.

const BINARY_UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatBinarySize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  // The integer part of the base-1024 logarithm, counted without rounding errors.
  let unit = 0;
  while (unit < BINARY_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  const value = bytes / 1024 ** unit;
  const shown = value >= 10 || unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${shown} ${BINARY_UNITS[unit]}`;
}

export function listingLabel(listing: string): string {
  switch (listing) {
    case "orgs":
      return "Organizations";
    case "workspaces":
      return "Workspaces";
    case "shares":
    case "workspace shares":
      return "Shares";
    default:
      return listing;
  }
}

// How long ago a Unix time in seconds was: "just now", "5m ago", "3h ago", "2d ago". Anything
// under a whole minute is "just now", half a minute included.
export function formatFaultAge(ts: number, nowMs: number = Date.now()): string {
  const elapsed = Math.max(0, nowMs / 1000 - ts) / 60;
  if (elapsed < 1) return "just now";
  const minutes = Math.round(elapsed);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}
