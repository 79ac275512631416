// The theme mode shared by every page, kept in "settings.json" under "theme".
import { readSetting, writeSetting } from "./platform";

export const THEME_MODES = ["system", "light", "dark"] as const;
export type ThemeMode = (typeof THEME_MODES)[number];

const THEME_KEY = "theme";
export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

const theme = $state<{ mode: ThemeMode }>({ mode: "system" });

export function getThemeMode(): ThemeMode {
  return theme.mode;
}

function prefersDark(): boolean {
  return globalThis.matchMedia?.(DARK_SCHEME_QUERY).matches ?? false;
}

export function applyTheme(mode: ThemeMode): void {
  const dark = mode === "dark" || (mode === "system" && prefersDark());
  document.documentElement.classList.toggle("dark", dark);
}

function asMode(value: unknown): ThemeMode {
  return THEME_MODES.includes(value as ThemeMode) ? (value as ThemeMode) : "system";
}

export async function loadTheme(): Promise<ThemeMode> {
  let mode: ThemeMode = "system";
  try {
    mode = asMode(await readSetting<string>(THEME_KEY));
  } catch {
    mode = "system";
  }
  theme.mode = mode;
  applyTheme(mode);
  return mode;
}

// Applies first, so a failed write still leaves the chosen theme on screen for this run.
export async function setTheme(mode: ThemeMode): Promise<void> {
  theme.mode = mode;
  applyTheme(mode);
  try {
    await writeSetting(THEME_KEY, mode);
  } catch (e) {
    console.error("Failed to save theme:", e);
  }
}

export function nextThemeMode(mode: ThemeMode): ThemeMode {
  return mode === "system" ? "light" : mode === "light" ? "dark" : "system";
}

export function themeModeLabel(mode: string): string {
  return mode === "dark" ? "Dark" : mode === "light" ? "Light" : "Auto";
}

// Re-applies the current mode whenever the system's colour-scheme preference changes; returns
// the function that stops following it.
export function followSystemScheme(): () => void {
  const query = globalThis.matchMedia?.(DARK_SCHEME_QUERY);
  if (!query) return () => {};
  const onChange = () => applyTheme(theme.mode);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
