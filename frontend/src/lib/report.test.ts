import { describe, expect, it } from "vitest";

import { REPORT_FAILED_MESSAGE, REPORT_SENT_MESSAGE, emailValid, reportStatusMessage } from "./report";

describe("emailValid", () => {
  it.each([
    ["", true],
    ["   ", true],
    ["a@b", true],
    [" a@b ", true],
    ["ada@example.com", true],
    ["a@@b", false],
    ["a@b@c", false],
    ["a b@c", false],
    ["ab", false],
    ["@b", false],
    ["a@", false],
  ])("%j is %s", (text, valid) => {
    expect(emailValid(text)).toBe(valid);
  });
});

describe("reportStatusMessage", () => {
  it.each([
    [{ id: "r1", state: "sent" }, "r1", REPORT_SENT_MESSAGE],
    [{ id: "r1", state: "failed" }, "r1", REPORT_FAILED_MESSAGE],
    [{ id: "r1", state: "retrying" }, "r1", null],
    [{ id: "r2", state: "sent" }, "r1", null],
    [{ id: "r1", state: "sent" }, null, null],
    ["sent", "r1", null],
  ])("%j for report %j gives %j", (payload, id, message) => {
    expect(reportStatusMessage(payload, id)).toBe(message);
  });
});
