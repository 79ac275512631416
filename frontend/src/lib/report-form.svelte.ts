// A page's problem-report form: queuing the report and following its delivery.
import type { CommandResult } from "./bindings";
import type { Subscriptions } from "./events";
import { REPORT_SAVED_MESSAGE, reportStatusMessage } from "./report";
import { cn } from "./utils";

export class ReportForm {
  submitting = $state(false);
  message = $state<string | null>(null);
  // Only the last report queued from the page is followed.
  #reportId: string | null = null;

  // Queues a report; true when it was queued, so the page can empty its fields.
  async submit(send: () => Promise<CommandResult<string, string>>): Promise<boolean> {
    this.submitting = true;
    this.message = null;
    let queued = false;
    try {
      const result = await send();
      if (result.status === "ok") {
        this.#reportId = result.data;
        this.message = REPORT_SAVED_MESSAGE;
        queued = true;
      } else {
        this.message = `Error: ${result.error}`;
      }
    } catch (e) {
      this.message = `Error: ${e}`;
    }
    this.submitting = false;
    return queued;
  }

  follow(subscriptions: Subscriptions): Promise<void> {
    return subscriptions.listen("error-report-status", (payload) => {
      const message = reportStatusMessage(payload, this.#reportId);
      if (message) this.message = message;
    });
  }
}

// A status line: in the destructive colour when it tells of an error.
export function statusLineClass(text: string): string {
  return cn("text-sm", text.startsWith("Error") ? "text-destructive" : "text-muted-foreground");
}
