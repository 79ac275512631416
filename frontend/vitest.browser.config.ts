import { defineConfig } from "vitest/config";

// The browser tests drive the built front end (frontend/build) in Debian's chromium.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A page answers within seconds on a busy machine too.
    expect: { poll: { timeout: 10_000 } },
    pool: "forks",
    maxWorkers: 2,
    minWorkers: 1,
  },
});
