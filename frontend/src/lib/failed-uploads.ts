import { commands, type FailedUploadPage } from "./bindings";

export const FAILED_UPLOADS_PAGE_SIZE = 100;
export const FAILED_UPLOADS_PREVIEW_LIMIT = 10;

export const EMPTY_FAILED_UPLOAD_PAGE: FailedUploadPage = Object.freeze({ total: 0, offset: 0, entries: [] }) as FailedUploadPage;

// Never fails: a page that cannot be read shows as empty.
export async function fetchFailedUploads(limit: number, offset: number): Promise<FailedUploadPage> {
  try {
    const result = await commands.listFailedUploads(limit, offset);
    if (result.status === "ok") return result.data;
    console.error("Failed to list failed uploads:", result.error);
  } catch (e) {
    console.error("Failed to list failed uploads:", e);
  }
  return EMPTY_FAILED_UPLOAD_PAGE;
}

export function formatFileSize(bytes: number | string): string {
  const n = Number(bytes);
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}
