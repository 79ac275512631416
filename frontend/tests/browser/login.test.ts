import { describe, expect, it } from "vitest";

import { LOGGED_IN, expectOwnReportFollowed, pathOf, useBrowser } from "./fixtures";
import { CommandError, deferred, screenshots, type MockBridge } from "./harness";

const open = useBrowser();
const signedOut = (b: MockBridge) => b.on("get_login_state", "LoggedOut");

describe("login page", () => {
  it("sends a signed-in user on to the dashboard", async () => {
    const { page } = await open("/login", (b) => b.on("get_login_state", LOGGED_IN));
    await page.waitForURL((url) => url.pathname === "/dashboard");
  });

  it("shows Sign-In's error in the alert, and the waiting view once the browser was opened", async () => {
    let answer: () => unknown = () => {
      throw new CommandError("Could not reach Quilta after 30 seconds.");
    };
    const held = deferred();
    const { page, bridge } = await open("/login", (b) => signedOut(b).on("start_login", () => answer()));
    await page.getByText("Sign in to Quilta").waitFor();
    await screenshots(page, "login-sign-in");
    await page.getByRole("button", { name: "Sign-In" }).click();
    await page.getByRole("alert").getByText("Could not reach Quilta after 30 seconds.").waitFor();
    await screenshots(page, "login-error");

    answer = () => held.promise;
    await page.getByRole("button", { name: "Sign-In" }).click();
    await page.getByText("Contacting Quilta...").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    await screenshots(page, "login-starting");
    held.resolve(null);
    await page.getByText("Waiting for browser authentication...").waitFor();
    await screenshots(page, "login-waiting");
    expect(bridge.callsOf("start_login")).toHaveLength(2);
  });

  it("completes with the trimmed pasted text, never with blanks", async () => {
    const { page, bridge } = await open("/login", (b) =>
      signedOut(b)
        .on("start_login", null)
        .on("complete_login", (args) => {
          if (args.callbackUrl === "bad") throw new CommandError("Missing 'code' parameter in callback URL");
          return null;
        }),
    );
    await page.getByRole("button", { name: "Sign-In" }).click();
    const field = page.getByPlaceholder("Paste authorization code");
    const complete = page.getByRole("button", { name: "Complete Login" });
    await field.fill("   ");
    expect(await complete.isDisabled()).toBe(true);
    await field.fill("  bad ");
    await complete.click();
    await page.getByRole("alert").getByText("Missing 'code' parameter in callback URL").waitFor();
    await page.getByText("Waiting for browser authentication...").waitFor();
    await field.fill("\tquilta://callback?code=c0de&state=st8  ");
    await complete.click();
    await page.waitForURL((url) => url.pathname === "/dashboard");
    expect(bridge.callsOf("complete_login").map((c) => c.args)).toEqual([
      { callbackUrl: "bad" },
      { callbackUrl: "quilta://callback?code=c0de&state=st8" },
    ]);
  });

  it("returns to Sign-In with the text of auth-error, and follows auth-complete", async () => {
    const { page, bridge } = await open("/login", (b) => signedOut(b).on("start_login", null));
    await page.getByRole("button", { name: "Sign-In" }).click();
    await page.getByText("Waiting for browser authentication...").waitFor();
    await bridge.emit("auth-error", "Authorization denied: access_denied");
    await page.getByRole("alert").getByText("Authorization denied: access_denied").waitFor();
    expect(await page.getByRole("button", { name: "Sign-In" }).isVisible()).toBe(true);
    await bridge.emit("auth-complete");
    await page.waitForURL((url) => url.pathname === "/dashboard");
  });

  it("Cancel empties the view and the field, and a later auth-complete still signs in", async () => {
    const { page, bridge } = await open("/login", (b) => signedOut(b).on("start_login", null));
    await page.getByRole("button", { name: "Sign-In" }).click();
    await page.getByPlaceholder("Paste authorization code").fill("abc");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Sign-In" }).waitFor();
    expect(await page.getByPlaceholder("Paste authorization code").count()).toBe(0);
    await page.getByRole("button", { name: "Sign-In" }).click();
    await page.getByText("Waiting for browser authentication...").waitFor();
    expect(await page.getByPlaceholder("Paste authorization code").inputValue()).toBe("");
    await page.getByRole("button", { name: "Cancel" }).click();
    await bridge.emit("auth-complete");
    await page.waitForURL((url) => url.pathname === "/dashboard");
  });
});

describe("report page", () => {
  const submit = (page: any) => page.getByRole("button", { name: "Submit Error Report" });

  it("checks the e-mail address as it is typed", async () => {
    const { page } = await open("/login/report-problem", signedOut);
    await page.getByPlaceholder("Describe the issue you're experiencing...").fill("It broke");
    for (const [email, valid] of [
      ["", true],
      ["a@b", true],
      [" a@b ", true],
      ["a@@b", false],
      ["a b@c", false],
      ["ab", false],
    ] as const) {
      await page.getByLabel("Email address").fill(email);
      const hint = await page.getByText("That doesn't look like an email address.").count();
      expect({ email, hint, disabled: await submit(page).isDisabled() }).toEqual({ email, hint: valid ? 0 : 1, disabled: !valid });
    }
    await screenshots(page, "report-invalid-email");
  });

  it("sends the trimmed report from the login screen and shows only its own delivery", async () => {
    const { page, bridge } = await open("/login/report-problem", (b) => signedOut(b).on("submit_error_report", "r1"));
    await screenshots(page, "report");
    expect(await submit(page).isDisabled()).toBe(true);
    await page.getByPlaceholder("Describe the issue you're experiencing...").fill("  Files vanish  ");
    await submit(page).click();
    await page.getByText("Report saved — we'll keep trying to send it until it goes through.").waitFor();
    expect((await bridge.waitForCall("submit_error_report")).args).toEqual({
      description: "Files vanish",
      source: "Login",
      reporterEmail: null,
      attachedHistory: null,
    });
    expect(await page.getByPlaceholder("Describe the issue you're experiencing...").inputValue()).toBe("");

    await expectOwnReportFollowed(page, bridge, "Report saved — we'll keep trying to send it until it goes through.");
    await screenshots(page, "report-sent");
    await bridge.emit("error-report-status", { id: "r1", state: "failed" });
    await page
      .getByText("Error: couldn't send this report (it's too large or was rejected). Please contact support.")
      .waitFor();
  });

  it("keeps the fields when the report cannot be queued", async () => {
    const { page, bridge } = await open("/login/report-problem", (b) =>
      signedOut(b).fail("submit_error_report", "Failed to write the report: disk full"),
    );
    await page.getByPlaceholder("Describe the issue you're experiencing...").fill("Files vanish");
    await page.getByLabel("Email address").fill("ada@example.com");
    await submit(page).click();
    const message = page.getByText("Error: Failed to write the report: disk full");
    await message.waitFor();
    expect(await message.evaluate((e) => e.className)).toContain("text-destructive");
    expect(await page.getByPlaceholder("Describe the issue you're experiencing...").inputValue()).toBe("Files vanish");
    expect(await page.getByLabel("Email address").inputValue()).toBe("ada@example.com");
    expect((await bridge.waitForCall("submit_error_report")).args.reporterEmail).toBe("ada@example.com");
    await screenshots(page, "report-error");
    await page.getByText("← Back to login").click();
    await page.waitForURL((url) => url.pathname === "/login");
    expect(pathOf(page)).toBe("/login");
  });
});
