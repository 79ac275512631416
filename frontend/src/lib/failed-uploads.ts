import { commands, type CommandResult, type FailedUploadPage } from "./bindings";

export const FAILED_UPLOADS_PAGE_SIZE = 100;
export const FAILED_UPLOADS_PREVIEW_LIMIT = 10;

export const EMPTY_FAILED_UPLOAD_PAGE: FailedUploadPage = Object.freeze({ total: 0, offset: 0, entries: [] }) as FailedUploadPage;

// Never fails: a page that cannot be read is logged with `failure` and shows as `empty`.
export async function pageOrEmpty<P>(call: () => Promise<CommandResult<P, string>>, empty: P, failure: string): Promise<P> {
  try {
    const result = await call();
    if (result.status === "ok") return result.data;
    console.error(failure, result.error);
  } catch (e) {
    console.error(failure, e);
  }
  return empty;
}

export function fetchFailedUploads(limit: number, offset: number): Promise<FailedUploadPage> {
  return pageOrEmpty(() => commands.listFailedUploads(limit, offset), EMPTY_FAILED_UPLOAD_PAGE, "Failed to list failed uploads:");
}

export function formatFileSize(bytes: number | string): string {
  const n = Number(bytes);
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

// The start of the last page of `total` uploads.
export function lastPageOffset(total: number): number {
  return Math.floor((total - 1) / FAILED_UPLOADS_PAGE_SIZE) * FAILED_UPLOADS_PAGE_SIZE;
}

// One page of the failed-uploads page at `offset`; when the list has shrunk below it, the last
// page that still has entries instead.
export async function loadFailedUploadsPage(
  offset: number,
  fetch: typeof fetchFailedUploads = fetchFailedUploads,
): Promise<{ offset: number; page: FailedUploadPage }> {
  const requested = Math.max(0, offset);
  const page = await fetch(FAILED_UPLOADS_PAGE_SIZE, requested);
  if (page.entries.length === 0 && page.total > 0 && requested >= page.total) {
    const last = lastPageOffset(page.total);
    return { offset: last, page: await fetch(FAILED_UPLOADS_PAGE_SIZE, last) };
  }
  return { offset: requested, page };
}

// The shown rows, 1-based: "101–200 of 345".
export function pageRange(page: FailedUploadPage): { first: number; last: number } {
  return { first: page.entries.length === 0 ? 0 : page.offset + 1, last: page.offset + page.entries.length };
}
