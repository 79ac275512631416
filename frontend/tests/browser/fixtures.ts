// Shared set-up of the browser tests: one server and one browser per file, a fresh page per test.
import { afterAll, afterEach, beforeAll } from "vitest";
import type { Browser } from "playwright-core";

import { launchBrowser, openPage, serveBuild, type MockBridge, type Opened } from "./harness";

export const LOGGED_IN = {
  LoggedIn: { user_id: "u1", user_email: "ada@example.com", expires_at: "2030-01-01T00:00:00Z" },
};
export const MOUNTED = { Mounted: { mount_path: "/home/ada/Quilta", mounted_at: "2025-03-05T10:00:00Z" } };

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
