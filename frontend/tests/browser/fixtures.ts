// Shared set-up of the browser tests: one server and one browser per file, a fresh page per test.
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, Page } from "playwright-core";

import { launchBrowser, openPage, serveBuild, type MockBridge, type Opened } from "./harness";

export const LOGGED_IN = {
  LoggedIn: { user_id: "u1", user_email: "ada@example.com", expires_at: "2030-01-01T00:00:00Z" },
};
export const MOUNTED = { Mounted: { mount_path: "/home/ada/Quilta", mounted_at: "2025-03-05T10:00:00Z" } };

// One entry of an organisation's sync activity.
export function syncEntry(id: number, change_type: number, created: string, fields: Record<string, unknown> = {}) {
  return {
    id,
    change_type,
    origin: 1,
    local_id: `l${id}`,
    node_kind: "file",
    container_kind: "workspace",
    container_id: "w1",
    container_name: "Design",
    workspace_id: "w1",
    share_id: null,
    file_name: `file-${id}.txt`,
    old_file_name: null,
    created,
    can_reveal: true,
    ...fields,
  };
}

// After report "r1" was queued: another report's news and a retry change nothing shown, this
// report's "sent" is told.
export async function expectOwnReportFollowed(page: Page, bridge: MockBridge, unchanged: string): Promise<void> {
  await bridge.emit("error-report-status", { id: "r0", state: "sent" });
  await bridge.emit("error-report-status", { id: "r1", state: "retrying" });
  await page.waitForTimeout(100);
  expect(await page.getByText(unchanged).count()).toBe(1);
  expect(await page.getByText("Report sent — thank you!").count()).toBe(0);
  await bridge.emit("error-report-status", { id: "r1", state: "sent" });
  await page.getByText("Report sent — thank you!").waitFor();
}

export function useBrowser() {
  let browser: Browser;
  let server: Awaited<ReturnType<typeof serveBuild>>;
  const opened: Opened[] = [];

  beforeAll(async () => {
    server = await serveBuild();
    browser = await launchBrowser();
  });
  afterEach(async () => {
    for (const o of opened.splice(0)) await o.context.close();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  // Opens `path` with the bridge scripted by `script`; signed in unless the script says otherwise.
  return async function open(
    path: string,
    script: (bridge: MockBridge) => void = () => {},
    options: Parameters<typeof openPage>[1] = {},
  ): Promise<Opened> {
    const o = await openPage(browser, options, (bridge) => {
      bridge.on("get_login_state", LOGGED_IN).on("get_home_url", "https://app.quilta.com/").on("get_mount_state", "Unmounted");
      script(bridge);
    });
    opened.push(o);
    await o.page.goto(server.origin + path);
    return o;
  };
}

export function pathOf(page: { url(): string }): string {
  const url = new URL(page.url());
  return url.pathname + url.search;
}
