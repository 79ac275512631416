import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names (texts, lists, flag records); of two conflicting utilities the later wins,
// so a caller's classes override a component's own.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

// Runs `fn` at most once per `ms`: a call after a quiet interval runs at once, a call inside the
// interval schedules one run at its end with that call's arguments, and later calls are dropped
// until it has run.
export function throttle<A extends unknown[]>(fn: (...args: A) => void, ms: number): (...args: A) => void {
  let last = 0;
  let pending: ReturnType<typeof setTimeout> | null = null;
  return (...args: A) => {
    const now = Date.now();
    const since = now - last;
    if (since >= ms) {
      last = now;
      fn(...args);
      return;
    }
    if (pending !== null) return;
    pending = setTimeout(() => {
      pending = null;
      last = Date.now();
      fn(...args);
    }, ms - since);
  };
}
