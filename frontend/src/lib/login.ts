import { commands, type GetLoginStateCommandResult } from "./bindings";
import { navigate } from "./nav";

export async function checkLoginAndRedirect(): Promise<void> {
  let target = "/login/";
  try {
    const state = await commands.getLoginState();
    console.log("Login state:", state);
    if (isLoggedIn(state)) target = "/dashboard/";
  } catch (e) {
    console.error("get_login_state failure:", e);
  }
  await navigate(target);
}

// A failed logout leaves the user where they are, still signed in.
export async function logoutAndRedirect(): Promise<void> {
  try {
    const result = await commands.logout();
    if (result.status === "error") {
      console.error("Logout failure:", result.error);
      return;
    }
  } catch (e) {
    console.error("Logout failure:", e);
    return;
  }
  console.log("Logged out successfully");
  await navigate("/login/");
}

export function isLoggedIn(state: unknown): state is Extract<GetLoginStateCommandResult, { LoggedIn: unknown }> {
  return typeof state === "object" && state !== null && "LoggedIn" in state;
}
