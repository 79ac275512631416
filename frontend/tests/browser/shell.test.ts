import { describe, expect, it } from "vitest";

import { LOGGED_IN, MOUNTED, pathOf, useBrowser } from "./fixtures";
import { CommandError, deferred, screenshots, until, type MockBridge } from "./harness";

const open = useBrowser();

describe("entry page", () => {
  it.each([
    ["LoggedIn", "/dashboard", (b: MockBridge) => b.on("get_login_state", LOGGED_IN)],
    ["LoggedOut", "/login", (b: MockBridge) => b.on("get_login_state", "LoggedOut")],
    ["a rejection", "/login", (b: MockBridge) => b.fail("get_login_state", "No session")],
  ])("with %s goes to %s", async (_, target, script) => {
    const { page } = await open("/", script);
    await page.waitForURL((url) => url.pathname === target);
    expect(pathOf(page)).toBe(target);
  });

  it("shows Loading... until the login state answers", async () => {
    const answer = deferred();
    const { page } = await open("/", (b) => b.on("get_login_state", () => answer.promise));
    await page.getByText("Loading...").waitFor();
    await screenshots(page, "entry");
    answer.resolve("LoggedOut");
    await page.waitForURL("**/login");
  });

  it("shows the error page for a path no route matches", async () => {
    const { page } = await open("/x");
    await expect(page.getByTestId("error-page").locator("h1").textContent()).resolves.toBe("404");
    await expect(page.getByTestId("error-page").locator("p").textContent()).resolves.toBe("Not found: /x");
    await page.getByRole("link", { name: "Back to Dashboard" }).click();
    await page.waitForURL((url) => url.pathname === "/dashboard");
    await page.getByText("Account Details").waitFor();
  });
});

describe("app layout", () => {
  const entry = (page: any, name: string) => page.locator('[data-sidebar="menu-button"]', { hasText: name });
  const sidebarState = (page: any) => page.locator('[data-slot="sidebar"]').first().getAttribute("data-state");

  it("drops a trailing slash and marks the page's entry active and titled", async () => {
    const { page } = await open("/dashboard/");
    await page.waitForURL((url) => url.pathname === "/dashboard");
    await expect(page.locator("header h1").textContent()).resolves.toBe("Dashboard");
    await expect(entry(page, "Dashboard").getAttribute("data-active")).resolves.toBe("true");
    await page.goto(page.url().replace("/dashboard", "/activity"));
    await page.locator("header h1").waitFor({ state: "attached" });
    await expect(page.locator("header h1").textContent()).resolves.toBe("");
    await expect(page.locator('[data-sidebar="menu-button"][data-active="true"]').count()).resolves.toBe(0);
  });

  it("starts collapsed without a stored state and stores every change", async () => {
    const { page, bridge } = await open("/dashboard");
    await entry(page, "Logout").waitFor({ state: "attached" });
    await bridge.waitForCall("plugin:event|listen", 2);
    expect(await sidebarState(page)).toBe("collapsed");
    await page.getByRole("button", { name: "Toggle Sidebar" }).click();
    await until(() => bridge.saved.get("sidebar-open") === true, "sidebar-open true saved");
    expect(await sidebarState(page)).toBe("expanded");
    await page.getByRole("button", { name: "Toggle Sidebar" }).click();
    await until(() => bridge.saved.get("sidebar-open") === false, "sidebar-open false saved");
    expect(await sidebarState(page)).toBe("collapsed");
  });

  it("keeps a toggle made before the stored state arrived", async () => {
    const read = deferred();
    const { page, bridge } = await open("/dashboard", (b) =>
      b.on("plugin:store|get", async (args) => (args.key === "sidebar-open" ? read.promise : [null, false])),
    );
    await bridge.waitForCall("plugin:store|get");
    expect(await sidebarState(page)).toBe("collapsed");
    await page.getByRole("button", { name: "Toggle Sidebar" }).click();
    await until(() => bridge.saved.get("sidebar-open") === true, "sidebar-open true saved");
    read.resolve([false, true]);
    await bridge.waitForCall("get_mount_state");
    expect(await sidebarState(page)).toBe("expanded");
  });

  it("toggles on Ctrl+B and suppresses the key's default action", async () => {
    const { page, bridge } = await open("/dashboard", (b) => b.store.set("sidebar-open", true));
    await bridge.waitForCall("get_mount_state");
    await until(() => bridge.callsOf("plugin:store|get").length > 0, "sidebar-open read");
    await page.locator('[data-slot="sidebar"][data-state="expanded"]').waitFor({ state: "attached" });
    await page.evaluate(() =>
      window.addEventListener("keydown", (e) => ((window as any).__prevented = e.defaultPrevented)),
    );
    await page.keyboard.press("Control+b");
    expect(await sidebarState(page)).toBe("collapsed");
    expect(await page.evaluate(() => (window as any).__prevented)).toBe(true);
    await page.keyboard.press("Control+b");
    expect(await sidebarState(page)).toBe("expanded");
  });

  it.each([
    [767, true],
    [768, false],
  ])("at %i px wide the sidebar is a drawer: %s", async (width, drawer) => {
    const { page } = await open("/dashboard", () => {}, { viewport: { width, height: 700 } });
    await page.getByRole("button", { name: "Toggle Sidebar" }).click();
    const dialog = page.getByRole("dialog", { name: "Sidebar" });
    if (drawer) {
      await dialog.waitFor();
      await expect(dialog.getByText("Displays the mobile sidebar.").count()).resolves.toBe(1);
      await expect(page.locator('[data-slot="sidebar-overlay"]').isVisible()).resolves.toBe(true);
      const box = await dialog.boundingBox();
      expect(box?.width).toBe(18 * 16);
      await screenshots(page, "app-drawer");
    } else {
      await page.locator('[data-slot="sidebar"][data-state="expanded"]').waitFor();
      expect(await dialog.count()).toBe(0);
      // The width slides open: wait for it to settle at the full sidebar's.
      await page.waitForFunction(
        () => document.querySelector('[data-slot="sidebar-container"]')!.getBoundingClientRect().width === 16 * 16,
      );
      await page.getByRole("button", { name: "Toggle Sidebar" }).click();
      await page.locator('[data-slot="sidebar"][data-state="collapsed"]').waitFor();
      await page.waitForFunction(
        () => document.querySelector('[data-slot="sidebar-container"]')!.getBoundingClientRect().width === 48,
      );
    }
  });

  it("shows entry tooltips only while collapsed outside the drawer", async () => {
    const tooltipAfterHover = async (page: any) => {
      await page.mouse.move(600, 600);
      await entry(page, "Settings").hover();
      await page.waitForTimeout(200);
      return page.getByRole("tooltip").filter({ hasText: "Settings" }).count();
    };
    const collapsed = await open("/dashboard");
    await collapsed.bridge.waitForCall("plugin:event|listen", 2);
    expect(await tooltipAfterHover(collapsed.page)).toBe(1);
    await collapsed.page.keyboard.press("Control+b");
    expect(await tooltipAfterHover(collapsed.page)).toBe(0);

    const drawer = await open("/dashboard", () => {}, { viewport: { width: 600, height: 700 } });
    await drawer.page.getByRole("button", { name: "Toggle Sidebar" }).click();
    await drawer.page.getByRole("dialog", { name: "Sidebar" }).waitFor();
    expect(await tooltipAfterHover(drawer.page)).toBe(0);
  });

  it("reveals the mount folder only when there is one, and opens the web site", async () => {
    const unmounted = await open("/dashboard");
    await unmounted.bridge.waitForCall("get_mount_state");
    await expect(entry(unmounted.page, "Quilta Folder").isDisabled()).resolves.toBe(true);

    const { page, bridge } = await open("/dashboard", (b) =>
      b.on("get_mount_state", MOUNTED).on("get_home_url", "https://web.example/").on("reveal_path", null),
    );
    await expect.poll(() => entry(page, "Quilta Folder").isDisabled()).toBe(false);
    await entry(page, "Quilta Folder").click();
    expect((await bridge.waitForCall("reveal_path")).args).toEqual({ path: "/home/ada/Quilta" });
    await entry(page, "Quilta Website").click();
    expect((await bridge.waitForCall("plugin:opener|open_url")).args).toEqual({ url: "https://web.example/" });
  });

  it("follows navigate-to only for app paths, and auth-expired to the login page", async () => {
    const { page, bridge } = await open("/dashboard");
    await bridge.emit("navigate-to", 42);
    await bridge.emit("navigate-to", "https://x");
    await page.waitForTimeout(100);
    expect(pathOf(page)).toBe("/dashboard");
    await bridge.emit("navigate-to", "/history/42?kind=file");
    await page.waitForURL("**/history/42?kind=file");
    expect(pathOf(page)).toBe("/history/42?kind=file");
    await bridge.emit("auth-expired");
    await page.waitForURL("**/login");
  });

  it("stays signed in when logout fails and leaves when it succeeds", async () => {
    let fail = true;
    const { page, bridge } = await open("/dashboard", (b) =>
      b.on("logout", () => {
        if (fail) throw new CommandError("Could not reach Quilta");
        return null;
      }),
    );
    const dialog = page.getByTestId("logout-dialog");
    await entry(page, "Logout").click();
    await dialog.getByRole("button", { name: "Logout" }).click();
    await bridge.waitForCall("logout");
    await dialog.waitFor({ state: "hidden" });
    await page.waitForTimeout(100);
    expect(pathOf(page)).toBe("/dashboard");
    fail = false;
    await entry(page, "Logout").click();
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Logout" }).click();
    await page.waitForURL("**/login");
  });

  it("says before logging out what stays on this computer, and Cancel keeps the login", async () => {
    const { page, bridge } = await open("/dashboard");
    const dialog = page.getByTestId("logout-dialog");
    await entry(page, "Logout").click();
    await dialog.waitFor();
    const text = await dialog.textContent();
    for (const folder of ["~/.local/share/com.quilta.desk", "~/.config/com.quilta.desk/vfs", "~/.local/state/com.quilta.desk/logs"])
      expect(text).toContain(folder);
    await screenshots(page, "logout-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "hidden" });
    expect(bridge.callsOf("logout")).toHaveLength(0);
    expect(pathOf(page)).toBe("/dashboard");
  });

  it("shows the user's e-mail in the footer only while expanded", async () => {
    const { page } = await open("/dashboard", (b) => b.store.set("sidebar-open", true));
    const email = page.getByTestId("user-email");
    await email.waitFor();
    expect(await email.textContent()).toContain("ada@example.com");
    await screenshots(page, "app-expanded");
    await page.keyboard.press("Control+b");
    await email.waitFor({ state: "hidden" });
  });
});

describe("theme", () => {
  const isDark = (page: any) => page.evaluate(() => document.documentElement.classList.contains("dark"));

  it("cycles system, light, dark, system and stores each choice", async () => {
    const { page, bridge } = await open("/dashboard");
    const themeEntry = page.locator('[data-sidebar="menu-button"]', { hasText: "Theme:" });
    await expect(themeEntry.textContent()).resolves.toContain("Theme: Auto");
    for (const [label, stored, dark] of [
      ["Light", "light", false],
      ["Dark", "dark", true],
      ["Auto", "system", false],
    ] as const) {
      await themeEntry.click();
      await page.locator('[data-sidebar="menu-button"]', { hasText: `Theme: ${label}` }).waitFor();
      await until(() => bridge.saved.get("theme") === stored, `theme ${stored} saved`);
      expect(await isDark(page)).toBe(dark);
    }
  });

  it("follows the system's colour scheme while the mode is system", async () => {
    const { page } = await open("/login", (b) => b.on("get_login_state", "LoggedOut"));
    await page.getByText("Theme: Auto").waitFor({ state: "attached" });
    expect(await isDark(page)).toBe(false);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
  });

  it("starts with the stored mode", async () => {
    const { page } = await open("/dashboard", (b) => b.store.set("theme", "dark"), { colorScheme: "light" });
    await page.getByText("Theme: Dark").waitFor({ state: "attached" });
    expect(await isDark(page)).toBe(true);
  });
});

// [token, light, dark]: OKLCH lightness, chroma, hue and, where given, opacity.
const TOKENS: [string, string, string][] = [
  ["background", "100% 0 0", "17.3% .016 268.187"],
  ["foreground", "27.7% .027 267.017", "92.2% .003 147.877"],
  ["card", "100% 0 0", "23.9% .021 264.067"],
  ["card-foreground", "27.7% .027 267.017", "92.2% .003 147.877"],
  ["primary", "57.1% .228 259.588", "48.7% .273 267.109"],
  ["primary-foreground", "100% 0 0", "100% 0 0"],
  ["secondary", "96.7% .001 286.375", "28.5% .021 265.836"],
  ["muted", "96.7% .001 286.375", "28.5% .021 265.836"],
  ["accent", "96.7% .001 286.375", "28.5% .021 265.836"],
  ["secondary-foreground", "27.7% .027 267.017", "92.2% .003 147.877"],
  ["accent-foreground", "27.7% .027 267.017", "92.2% .003 147.877"],
  ["muted-foreground", "56.2% .016 268.379", "65.1% .014 255.54"],
  ["destructive", "71.3% .18 35.437", "71.3% .18 35.437"],
  ["success", "75.2% .182 154.927", "75.2% .182 154.927"],
  ["warning", "89% .163 94.302", "84.1% .162 93.177"],
  ["moved", "86.5% .094 308.891", "63.8% .113 307.005"],
  ["border", "0% 0 0 / 5%", "30.8% .02 260.635"],
  ["input", "0% 0 0 / 5%", "30.8% .02 260.635"],
  ["ring", "72% .14 264.228", "48.7% .273 267.109"],
  ["sidebar", "98.5% 0 0", "17.3% .016 268.187"],
  ["sidebar-foreground", "27.7% .027 267.017", "92.2% .003 147.877"],
  ["sidebar-accent", "96.7% .001 286.375", "28.5% .021 265.836"],
  ["sidebar-accent-foreground", "27.7% .027 267.017", "92.2% .003 147.877"],
  ["sidebar-border", "0% 0 0 / 5%", "30.8% .02 260.635"],
  ["sidebar-ring", "72% .14 264.228", "48.7% .273 267.109"],
  ["color-red-400", "70.4% .191 22.216", "70.4% .191 22.216"],
  ["color-red-600", "57.7% .245 27.325", "57.7% .245 27.325"],
  ["color-amber-400", "82.8% .189 84.429", "82.8% .189 84.429"],
  ["color-amber-500", "76.9% .188 70.08", "76.9% .188 70.08"],
  ["color-amber-600", "66.6% .179 58.318", "66.6% .179 58.318"],
  ["color-yellow-400", "85.2% .199 91.936", "85.2% .199 91.936"],
  ["color-yellow-500", "79.5% .184 86.047", "79.5% .184 86.047"],
  ["color-yellow-600", "68.1% .162 75.834", "68.1% .162 75.834"],
  ["color-green-500", "72.3% .219 149.579", "72.3% .219 149.579"],
  ["color-emerald-400", "76.5% .177 163.223", "76.5% .177 163.223"],
  ["color-emerald-600", "59.6% .145 163.225", "59.6% .145 163.225"],
  ["color-blue-400", "70.7% .165 254.624", "70.7% .165 254.624"],
  ["color-blue-500", "62.3% .214 259.815", "62.3% .214 259.815"],
  ["color-blue-600", "54.6% .245 262.881", "54.6% .245 262.881"],
  ["color-purple-400", "71.4% .203 305.504", "71.4% .203 305.504"],
  ["color-purple-500", "62.7% .265 303.9", "62.7% .265 303.9"],
  ["color-purple-600", "55.8% .288 302.321", "55.8% .288 302.321"],
  ["color-gray-200", "92.8% .006 264.531", "92.8% .006 264.531"],
  ["color-gray-300", "87.2% .01 258.338", "87.2% .01 258.338"],
  ["color-gray-400", "70.7% .022 261.325", "70.7% .022 261.325"],
];

// "27.7% .027 267.017 / 5%" as the numbers Chromium computes: [0.277, 0.027, 267.017, 0.05].
function expected(text: string): number[] {
  const [color, alpha] = text.split(" / ");
  const [l, c, h] = color.split(" ");
  return [parseFloat(l) / 100, parseFloat(c), parseFloat(h), alpha ? parseFloat(alpha) / 100 : 1];
}

describe("design tokens", () => {
  it("take their light values, and their dark ones under the class dark", async () => {
    const { page } = await open("/login", (b) => b.on("get_login_state", "LoggedOut"));
    await page.getByText("Sign in to Quilta").waitFor();
    const read = (dark: boolean) =>
      page.evaluate(
        ([names, dark]) => {
          document.documentElement.classList.toggle("dark", dark as boolean);
          const probe = document.createElement("div");
          document.body.append(probe);
          const out = (names as string[]).map((name) => {
            probe.style.color = `var(--${name})`;
            return getComputedStyle(probe).color;
          });
          probe.remove();
          return out;
        },
        [TOKENS.map(([name]) => name), dark] as const,
      );
    const parse = (computed: string) => {
      const m = /^oklch\(([\d.]+) ([\d.]+) ([\d.]+|none)(?: \/ ([\d.]+))?\)$/.exec(computed);
      if (!m) return [NaN];
      return [+m[1], +m[2], m[3] === "none" ? 0 : +m[3], m[4] === undefined ? 1 : +m[4]];
    };
    for (const [column, dark] of [
      [1, false],
      [2, true],
      [1, false],
    ] as const) {
      const values = (await read(dark)).map(parse);
      TOKENS.forEach((row, i) => {
        const want = expected(row[column]);
        const got = values[i];
        const hueMatters = want[1] !== 0;
        const same =
          got.length === 4 &&
          Math.abs(got[0] - want[0]) < 1e-4 &&
          Math.abs(got[1] - want[1]) < 1e-4 &&
          (!hueMatters || Math.abs(got[2] - want[2]) < 1e-3) &&
          Math.abs(got[3] - want[3]) < 1e-4;
        expect(same, `${row[0]} ${dark ? "dark" : "light"}: ${values[i]} vs ${row[column]}`).toBe(true);
      });
    }
  });
});
