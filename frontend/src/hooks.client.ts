import type { HandleClientError } from "@sveltejs/kit";

// Every unexpected error reaches the console; the error page shows its own message, such as
// "Not found: /x" for a path no route matches.
export const handleError: HandleClientError = ({ error, message }) => {
  console.error(error);
  return { message: error instanceof Error && error.message ? error.message : message };
};
