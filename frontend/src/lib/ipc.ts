// The page's side of the program's IPC bridge. A call is posted to the window's script message
// handler with an id; the program answers by calling `window.__quiltaIpc.reply(id, ok, value)`
// and pushes events through `window.__quiltaIpc.event(name, payload)`. A command's own error
// arrives as a rejected plain value (its error text); a failure of the bridge itself rejects
// with an Error, which the generated bindings rethrow.

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
type Handler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): void;
}

interface Receiver {
  reply(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<Handler>>();
let nextId = 1;

function scope(): Record<string, any> {
  return globalThis as Record<string, any>;
}

function bridge(): MessageHandler | undefined {
  return scope().window?.webkit?.messageHandlers?.quilta;
}

const receiver: Receiver = {
  reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  },
  event(name, payload) {
    for (const handler of listeners.get(name) ?? []) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`Listener for ${name} failed:`, e);
      }
    }
  },
};

// Installs the callbacks the program evaluates; done once when the module loads.
export function installReceiver(target: Record<string, any> = scope()): void {
  target.__quiltaIpc = receiver;
}
installReceiver();

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const handler = bridge();
  if (!handler) return Promise.reject(new Error("The program's IPC bridge is not available"));
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      handler.postMessage({ id, cmd, args: args ?? {} });
    } catch (e) {
      pending.delete(id);
      reject(e instanceof Error ? e : new Error(String(e)));
    }
  });
}

// Registers `handler` for a named event; resolves to the function that stops listening.
export async function listen(event: string, handler: Handler): Promise<() => void> {
  await invoke("plugin:event|listen", { event });
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  return () => {
    set!.delete(handler);
    invoke("plugin:event|unlisten", { event }).catch(() => {});
  };
}
