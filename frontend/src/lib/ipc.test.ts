import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { commands } from "./bindings";
import { invoke, listen } from "./ipc";

type Message = { id: number; cmd: string; args: Record<string, unknown> };

// A stand-in for the window's message handler: records posts and lets a test answer them the
// way the program does, through window.__quiltaIpc.
let posted: Message[] = [];
const g = globalThis as Record<string, any>;

function answer(ok: boolean, value: unknown, index = posted.length - 1) {
  g.__quiltaIpc.reply(posted[index].id, ok, value);
}

async function settle() {
  await new Promise((r) => setTimeout(r, 0));
}

beforeEach(() => {
  posted = [];
  g.window = { webkit: { messageHandlers: { quilta: { postMessage: (m: Message) => posted.push(m) } } } };
});

afterEach(() => {
  delete g.window;
});

describe("bridge", () => {
  it("sends camelCase argument keys and resolves with the answer", async () => {
    const call = commands.openLocalFolder("workspace", "w1", "p1");
    expect(posted).toHaveLength(1);
    expect(posted[0].cmd).toBe("open_local_folder");
    expect(posted[0].args).toEqual({ containerType: "workspace", containerId: "w1", parentId: "p1" });
    answer(true, "/home/u/Quilta/Acme/Docs");
    expect(await call).toEqual({ status: "ok", data: "/home/u/Quilta/Acme/Docs" });
  });

  it("sends no argument keys for a command without arguments", async () => {
    const call = commands.getHomeUrl();
    expect(posted[0]).toMatchObject({ cmd: "get_home_url", args: {} });
    answer(true, "https://app.quilta.com/");
    expect(await call).toBe("https://app.quilta.com/");
  });

  it("wraps a command's error value and rethrows a bridge failure", async () => {
    const failed = commands.getMaxConcurrentDownloads();
    answer(false, "No database connection");
    expect(await failed).toEqual({ status: "error", error: "No database connection" });

    const unit = commands.logout();
    answer(true, null);
    expect(await unit).toEqual({ status: "ok", data: null });

    delete g.window;
    await expect(commands.logout()).rejects.toThrow("IPC bridge is not available");
  });

  it("rejects a value method with the command's error", async () => {
    const call = commands.getOrgSettingsUrl("acme");
    expect(posted[0].args).toEqual({ domain: "acme" });
    answer(false, "invalid args `domain`");
    await expect(call).rejects.toBe("invalid args `domain`");
  });

  it("matches answers to calls by id, in any order", async () => {
    const a = invoke<number>("get_log_retention_days");
    const b = invoke<string>("get_current_version");
    answer(true, "0.6.1", 1);
    answer(true, 14, 0);
    expect(await a).toBe(14);
    expect(await b).toBe("0.6.1");
  });

  it("delivers events to listeners until they stop listening", async () => {
    const seen: unknown[] = [];
    const pendingListen = listen("navigate-to", (p) => seen.push(p));
    expect(posted[0]).toMatchObject({ cmd: "plugin:event|listen", args: { event: "navigate-to" } });
    answer(true, 1);
    const stop = await pendingListen;
    g.__quiltaIpc.event("navigate-to", "/dashboard");
    g.__quiltaIpc.event("auth-expired", null);
    stop();
    await settle();
    g.__quiltaIpc.event("navigate-to", "/login");
    expect(seen).toEqual(["/dashboard"]);
  });
});
