// The window shell's plugins the pages use: the shared settings store, the opener, the platform
// name and the login autostart entry.
import { invoke } from "./ipc";

export const SETTINGS_FILE = "settings.json";

// One opened store file; the shell keeps the store object and hands out a resource id.
export class Store {
  private constructor(private readonly rid: number) {}

  static async load(path: string): Promise<Store> {
    return new Store(await invoke<number>("plugin:store|load", { path }));
  }

  // The stored value, or undefined when the key is absent.
  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>("plugin:store|get", { rid: this.rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { rid: this.rid, key, value });
  }

  async delete(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|delete", { rid: this.rid, key });
  }

  async save(): Promise<void> {
    await invoke("plugin:store|save", { rid: this.rid });
  }

  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

// Opens "settings.json" for one piece of work and lets go of the handle afterwards.
export async function withSettings<T>(work: (store: Store) => Promise<T>): Promise<T> {
  const store = await Store.load(SETTINGS_FILE);
  try {
    return await work(store);
  } finally {
    store.close().catch(() => {});
  }
}

export function readSetting<T>(key: string): Promise<T | undefined> {
  return withSettings((store) => store.get<T>(key));
}

// Writes one key and saves the file at once.
export function writeSetting(key: string, value: unknown): Promise<void> {
  return withSettings(async (store) => {
    await store.set(key, value);
    await store.save();
  });
}

export function removeSetting(key: string): Promise<void> {
  return withSettings(async (store) => {
    await store.delete(key);
    await store.save();
  });
}

// Opens an address in the default browser.
export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

export function platformName(): Promise<string> {
  return invoke<string>("plugin:os|platform");
}

export function isAutostartEnabled(): Promise<boolean> {
  return invoke<boolean>("plugin:autostart|is_enabled");
}

export function setAutostart(enabled: boolean): Promise<void> {
  return invoke(enabled ? "plugin:autostart|enable" : "plugin:autostart|disable");
}
