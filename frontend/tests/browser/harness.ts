// Drives the built front end in headless Chromium with the program's bridge mocked at the IPC
// boundary: the page posts to a stand-in for window.webkit.messageHandlers.quilta, a test's
// scripted answers come back through __quiltaIpc.reply, and events go in through
// __quiltaIpc.event. The build is served with the program's own lookup.
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = resolve(here, "../../build");
export const SCREENS_DIR = process.env.QUILTA_SCREENS_DIR ?? resolve(here, "../../../build/screens");

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The key, the key with ".html", the key with "/index.html", then the entry page.
export function lookup(path: string): string {
  const key = `/${path.replace(/\/$/, "").replace(/^\//, "") || "index.html"}`;
  return [key, `${key}.html`, `${key}/index.html`].find(isBuiltFile) ?? "/index.html";
}

function isBuiltFile(key: string): boolean {
  const file = join(BUILD_DIR, key);
  return file.startsWith(`${BUILD_DIR}/`) && existsSync(file) && statSync(file).isFile();
}

export async function serveBuild(): Promise<{ origin: string; close: () => Promise<void> }> {
  if (!existsSync(join(BUILD_DIR, "index.html")))
    throw new Error(`No front-end build in ${BUILD_DIR}: run "npm run build" first`);
  const server: Server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    const key = lookup(path);
    res.writeHead(200, { "Content-Type": CONTENT_TYPES[extname(key)] ?? "application/octet-stream" });
    res.end(readFileSync(join(BUILD_DIR, key)));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(() => ok())) };
}

// Debian's chromium, headless, kept off the closed network.
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export type Call = { id: number; cmd: string; args: Record<string, any> };
type Answer = { ok: boolean; value: unknown };
// A handler's value is the answer; a thrown CommandError's value is the command's error.
type Handler = (args: Record<string, any>, call: Call) => unknown | Promise<unknown>;

export class CommandError {
  constructor(readonly value: unknown) {}
}

export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

// A handler that throws anything but a CommandError stands for a failure of the bridge itself,
// which the page sees as a rejection with a script Error.
const INIT_SCRIPT = `
  window.webkit = { messageHandlers: { quilta: { postMessage(message) {
    window.__quiltaMock(message).then(
      (a) => window.__quiltaIpc.reply(message.id, a.ok, a.value),
      (e) => window.__quiltaIpc.reply(message.id, false, new Error(e && e.message ? e.message : String(e))),
    );
  } } } };
`;

// The program as the page sees it: scripted commands, the settings store, the plugins.
export class MockBridge {
  readonly calls: Call[] = [];
  readonly store = new Map<string, unknown>();
  // The store's content at its last save.
  saved = new Map<string, unknown>();
  saves = 0;
  readonly listening = new Map<string, number>();
  private readonly handlers = new Map<string, Handler>();
  private nextRid = 1;

  constructor(readonly page: Page) {}

  // Answers `cmd` with a fixed value, a function of its arguments, or (thrown CommandError) an error.
  on(cmd: string, handler: Handler): this;
  on(cmd: string, value: unknown): this;
  on(cmd: string, answer: unknown): this {
    this.handlers.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  fail(cmd: string, error: unknown): this {
    return this.on(cmd, () => {
      throw new CommandError(error);
    });
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async waitForCall(cmd: string, count = 1): Promise<Call> {
    await until(() => this.callsOf(cmd).length >= count, `${count} call(s) of ${cmd}`);
    return this.callsOf(cmd)[count - 1];
  }

  // Pushes an event once the page listens to it.
  async emit(event: string, payload: unknown = null): Promise<void> {
    await until(() => (this.listening.get(event) ?? 0) > 0, `a listener for ${event}`);
    await this.page.evaluate(([name, body]) => (window as any).__quiltaIpc.event(name, body), [event, payload] as const);
  }

  async handle(call: Call): Promise<Answer> {
    this.calls.push(call);
    const handler = this.handlers.get(call.cmd) ?? ((args: Record<string, any>) => this.builtin(call.cmd, args));
    try {
      return { ok: true, value: (await handler(call.args, call)) ?? null };
    } catch (e) {
      if (e instanceof CommandError) return { ok: false, value: e.value };
      throw e;
    }
  }

  private builtin(cmd: string, args: Record<string, any>): unknown {
    switch (cmd) {
      case "plugin:event|listen":
        this.listening.set(args.event, (this.listening.get(args.event) ?? 0) + 1);
        return 1;
      case "plugin:event|unlisten":
        this.listening.set(args.event, (this.listening.get(args.event) ?? 1) - 1);
        return null;
      case "plugin:store|load":
        return this.nextRid++;
      case "plugin:store|get":
        return [this.store.get(args.key) ?? null, this.store.has(args.key)];
      case "plugin:store|set":
        this.store.set(args.key, args.value);
        return null;
      case "plugin:store|delete":
        return this.store.delete(args.key);
      case "plugin:store|save":
        this.saves++;
        this.saved = new Map(this.store);
        return null;
      case "plugin:resources|close":
      case "plugin:opener|open_url":
        return null;
      case "plugin:os|platform":
        return "linux";
      default:
        throw new CommandError(`Command ${cmd} is not available in this build yet`);
    }
  }
}

export async function until(done: () => boolean, what: string, timeoutMs = 5000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!done()) {
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export type Opened = { context: BrowserContext; page: Page; bridge: MockBridge };

// A fresh page (en-US) with the mocked bridge; `script` scripts the bridge before the first load.
export async function openPage(
  browser: Browser,
  options: { viewport?: { width: number; height: number }; colorScheme?: "light" | "dark"; clock?: boolean } = {},
  script: (bridge: MockBridge) => void = () => {},
): Promise<Opened> {
  const context = await browser.newContext({
    locale: "en-US",
    timezoneId: "UTC",
    viewport: options.viewport ?? { width: 1024, height: 768 },
    colorScheme: options.colorScheme ?? "light",
  });
  const page = await context.newPage();
  const bridge = new MockBridge(page);
  script(bridge);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.exposeBinding("__quiltaMock", (_source, call: Call) => bridge.handle(call));
  await page.addInitScript(INIT_SCRIPT);
  if (options.clock) await page.clock.install();
  return { context, page, bridge };
}

// Stops the page's installed clock a little ahead of now (timers due by then run), so that only
// runFor moves its time afterwards.
export async function pauseClock(page: Page): Promise<void> {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 2_000);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENS_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENS_DIR, `${name}.png`), fullPage: true, animations: "disabled" });
}

// The same view light and dark, then at 600 px wide.
export async function screenshots(page: Page, name: string): Promise<void> {
  const dark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  await screenshot(page, `${name}-${dark ? "dark" : "light"}`);
  await page.evaluate((on) => document.documentElement.classList.toggle("dark", on), !dark);
  await screenshot(page, `${name}-${dark ? "light" : "dark"}`);
  await page.evaluate((on) => document.documentElement.classList.toggle("dark", on), dark);
  const size = page.viewportSize();
  await page.setViewportSize({ width: 600, height: size?.height ?? 768 });
  await screenshot(page, `${name}-600`);
  if (size) await page.setViewportSize(size);
}

// What a user can read of the page: per text node under `selector`, trimmed, the characters that
// lie inside the window and inside every box around them that clips sideways, a hidden run shown
// as "…" (characters under a truncating box's own ellipsis count as hidden).
export function visibleTexts(page: Page, selector = "body"): Promise<string[]> {
  return page.evaluate((sel) => {
    const root = document.querySelector(sel);
    if (!root) return [];
    const out: string[] = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      const text = node.textContent ?? "";
      if (!parent || !text.trim() || !parent.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      let left = 0;
      let right = window.innerWidth;
      for (let e: Element | null = parent; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.overflowX === "visible") continue;
        const box = e.getBoundingClientRect();
        left = Math.max(left, box.left);
        right = Math.min(right, box.right);
        if (style.textOverflow === "ellipsis" && e.scrollWidth > e.clientWidth) right -= parseFloat(style.fontSize);
      }
      let shown = "";
      const range = document.createRange();
      for (let i = 0; i < text.length; i++) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        const inside = r.width === 0 || (r.left >= left - 0.5 && r.right <= right + 0.5);
        shown += inside ? text[i] : shown.endsWith("…") ? "" : "…";
      }
      if (shown.replace(/…/g, "").trim()) out.push(shown.trim());
    }
    return out;
  }, selector);
}

// What runs past the window's right edge or needs sideways scrolling to be read: boxes that
// scroll sideways and text whose characters lie beyond the edge, unclipped.
export function pastTheEdge(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const name = (e: Element) => `${e.tagName.toLowerCase()}${e.getAttribute("data-testid") ? `[${e.getAttribute("data-testid")}]` : ""}`;
    for (const e of [document.documentElement, ...document.querySelectorAll("body *")]) {
      const style = getComputedStyle(e);
      const scrolls = e === document.documentElement || style.overflowX === "auto" || style.overflowX === "scroll";
      if (scrolls && e.scrollWidth > e.clientWidth + 1) found.push(`${name(e)} scrolls sideways (${e.scrollWidth} > ${e.clientWidth})`);
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || !node.textContent?.trim() || !parent.checkVisibility({ visibilityProperty: true })) continue;
      let right = Infinity;
      for (let e: Element | null = parent; e; e = e.parentElement)
        if (getComputedStyle(e).overflowX !== "visible") right = Math.min(right, e.getBoundingClientRect().right);
      const range = document.createRange();
      range.selectNodeContents(node);
      const end = Math.min(range.getBoundingClientRect().right, right);
      if (end > window.innerWidth + 0.5) found.push(`"${node.textContent.trim().slice(0, 40)}" ends at ${Math.round(end)} px`);
    }
    return found;
  });
}
