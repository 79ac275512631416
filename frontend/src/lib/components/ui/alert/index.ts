export { default as Alert } from "./alert.svelte";
export { default as AlertDescription } from "./alert-description.svelte";
