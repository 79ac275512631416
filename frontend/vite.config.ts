import { sveltekit } from "@sveltejs/kit/vite";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  server: { port: 1420, strictPort: true },
  // Date rules are tested in a zone behind UTC.
  test: { include: ["src/**/*.test.ts"], environment: "node", env: { TZ: "America/New_York" } },
});
