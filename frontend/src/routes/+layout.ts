// Rendered only in the window: no server rendering, no prerendered pages.
export const ssr = false;
export const prerender = false;
