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

// What a logout leaves on this computer, at the program's default folders ($XDG_DATA_HOME,
// $XDG_CONFIG_HOME and $XDG_STATE_HOME move them).
export const LOCAL_DATA = [
  { what: "Files you opened or added, and copies waiting to upload", paths: ["~/.local/share/com.quilta.desk"] },
  { what: "The list of your files and folders", paths: ["~/.config/com.quilta.desk/vfs"] },
  {
    what: "Logs and crash reports not sent yet, which name your files and folders",
    paths: ["~/.local/state/com.quilta.desk/logs", "~/.config/com.quilta.desk/pending_reports"],
  },
] as const;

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
