import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { EMPTY_FAILED_UPLOAD_PAGE, fetchFailedUploads, formatFileSize } from "./failed-uploads";
import { bridgeStub } from "./test-bridge";

describe("formatFileSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
    ["2048", "2.0 KB"],
  ])("%j bytes read %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("fetchFailedUploads", () => {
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
    const page = { total: 1, offset: 100, entries: [{ id: 7 }] };
    const call = fetchFailedUploads(100, 100);
    expect(bridge.last()).toMatchObject({ cmd: "list_failed_uploads", args: { limit: 100, offset: 100 } });
    bridge.answer(true, page);
    expect(await call).toEqual(page);
    expect(errors).not.toHaveBeenCalled();
  });

  it.each([
    ["an error result", () => bridge.answer(false, "No database connection")],
    ["a bridge failure", () => bridge.answer(false, new Error("bridge gone"))],
  ])("gives the empty page and logs on %s", async (_, fail) => {
    const call = fetchFailedUploads(10, 0);
    fail();
    expect(await call).toEqual(EMPTY_FAILED_UPLOAD_PAGE);
    expect(errors).toHaveBeenCalledWith("Failed to list failed uploads:", expect.anything());
  });

  it("gives the empty page when the bridge is missing", async () => {
    bridge.remove();
    expect(await fetchFailedUploads(10, 0)).toEqual(EMPTY_FAILED_UPLOAD_PAGE);
    expect(errors).toHaveBeenCalledTimes(1);
  });
});
