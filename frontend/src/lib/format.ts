// Counts and plurals as the pages show them.

// `word` with "s" appended unless `n` is exactly 1.
export function plural(n: number, word: string): string {
  return n === 1 ? word : `${word}s`;
}

// A count grouped in the user's locale ("1,234" in English).
export function formatCount(n: number): string {
  return new Intl.NumberFormat().format(n);
}

