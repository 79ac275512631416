import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  EMPTY_FAILED_UPLOAD_PAGE,
  fetchFailedUploads,
  formatFileSize,
  lastPageOffset,
  loadFailedUploadsPage,
  pageRange,
} from "./failed-uploads";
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

describe("failed-uploads pages", () => {
  // A list of `total` uploads, paged as list_failed_uploads pages it.
  const listOf = (total: () => number) => async (limit: number, offset: number) => {
    const count = Math.max(0, Math.min(limit, total() - offset));
    return { total: total(), offset, entries: Array.from({ length: count }, (_, i) => ({ id: offset + i }) as never) };
  };
  const range = ({ page }: { page: Parameters<typeof pageRange>[0] }) => {
    const { first, last } = pageRange(page);
    return `${first}–${last} of ${page.total}`;
  };

  it("pages forward and lands on the last page when the list shrinks below the shown one", async () => {
    let total = 345;
    const fetch = listOf(() => total);
    let shown = await loadFailedUploadsPage(0, fetch);
    expect(range(shown)).toBe("1–100 of 345");
    shown = await loadFailedUploadsPage(shown.offset + 100, fetch);
    shown = await loadFailedUploadsPage(shown.offset + 100, fetch);
    expect([shown.offset, range(shown)]).toEqual([200, "201–300 of 345"]);
    total = 150;
    shown = await loadFailedUploadsPage(shown.offset, fetch);
    expect([shown.offset, range(shown)]).toEqual([100, "101–150 of 150"]);
  });

  it.each([
    [1, 0],
    [100, 0],
    [101, 100],
    [200, 100],
    [201, 200],
  ])("the last page of %i starts at %i", (total, offset) => {
    expect(lastPageOffset(total)).toBe(offset);
  });

  it("asks once for an emptied list, and from 0 for a negative offset", async () => {
    const asked: number[] = [];
    const fetch = (total: number) => async (limit: number, offset: number) => {
      asked.push(offset);
      return listOf(() => total)(limit, offset);
    };
    expect((await loadFailedUploadsPage(200, fetch(0))).page.total).toBe(0);
    expect((await loadFailedUploadsPage(-100, fetch(5))).offset).toBe(0);
    expect(asked).toEqual([200, 0]);
  });
});
