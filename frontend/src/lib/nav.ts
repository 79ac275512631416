import { goto } from "$app/navigation";
import { resolve } from "$app/paths";

// Navigates to an app path (with its query), resolved against the base path.
export function navigate(path: string): Promise<void> {
  return goto(resolve(path as "/"));
}
