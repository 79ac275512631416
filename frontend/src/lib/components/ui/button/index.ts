export { default as Button, buttonClasses, buttonVariants, type ButtonProps, type ButtonSize, type ButtonVariant } from "./button.svelte";
