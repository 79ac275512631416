// What the pages that file a problem report share: the e-mail check and the delivery messages.

export const REPORT_SAVED_MESSAGE = "Report saved — we'll keep trying to send it until it goes through.";
export const REPORT_SENT_MESSAGE = "Report sent — thank you!";
export const REPORT_FAILED_MESSAGE =
  "Error: couldn't send this report (it's too large or was rejected). Please contact support.";

const EMAIL = /^[^\s@]+@[^\s@]+$/;

// Empty (after trimming) is valid: the address is optional.
export function emailValid(text: string): boolean {
  const trimmed = text.trim();
  return trimmed === "" || EMAIL.test(trimmed);
}

// The message an "error-report-status" event brings for the report `reportId`, or null when the
// event is about another report or a state the pages do not show.
export function reportStatusMessage(payload: unknown, reportId: unknown): string | null {
  if (reportId === null || reportId === undefined) return null;
  if (typeof payload !== "object" || payload === null) return null;
  const { id, state } = payload as { id?: unknown; state?: unknown };
  if (id !== reportId) return null;
  if (state === "sent") return REPORT_SENT_MESSAGE;
  if (state === "failed") return REPORT_FAILED_MESSAGE;
  return null;
}
