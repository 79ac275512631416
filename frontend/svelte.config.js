import adapter from "@sveltejs/adapter-static";
import { vitePreprocess } from "@sveltejs/vite-plugin-svelte";

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Client-side only: one entry page that the program serves for every route.
    adapter: adapter({ pages: "build", assets: "build", fallback: "index.html", strict: false }),
    // Absolute asset paths, so deep routes such as /dashboard load the same modules.
    paths: { relative: false },
  },
};

export default config;
