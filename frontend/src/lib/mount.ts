import type { MountState } from "./bindings";

type Mounted = Extract<MountState, { Mounted: unknown }>;
type MountError = Extract<MountState, { Error: unknown }>;

export function isMounted(state: unknown): state is Mounted {
  return typeof state === "object" && state !== null && "Mounted" in state;
}

export function isMountError(state: unknown): state is MountError {
  return typeof state === "object" && state !== null && "Error" in state;
}

export function mountPathOf(state: unknown, fallback: string | null = null): string | null {
  return isMounted(state) ? state.Mounted.mount_path : fallback;
}

export function mountStateLabel(state: unknown, short: boolean): string {
  if (state === "Unmounted") return "Not mounted";
  if (state === "Mounting") return "Mounting...";
  if (isMounted(state)) return short ? "Mounted" : `Mounted at ${state.Mounted.mount_path}`;
  if (isMountError(state)) return `Error: ${state.Error.message}`;
  return "Unknown";
}
