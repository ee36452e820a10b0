import { describe, expect, it } from "vitest";
import { ISSUED, Page } from "./harness";

describe("sign-in guard", () => {
  it.each([
    { name: "both fields empty", username: "", password: "" },
    { name: "username empty", username: "", password: "ember" },
    { name: "password empty", username: "player", password: "" },
  ])("$name: submitting sends nothing and shows nothing", async ({ username, password }) => {
    const page = await Page.atLogin();
    await page.type(username, password);
    const notPrevented = await page.submit();
    expect(notPrevented).toBe(false);
    expect(page.bridge.invoked()).toEqual(["load_saved_session"]);
    expect(page.error()).toBeNull();
    expect(page.submitButton().textContent).toBe("Sign In");
  });

  it("a rejected submission leaves an earlier error in place", async () => {
    const page = await Page.atLogin();
    await page.signIn("player", "bad");
    await page.fail("login", "server returned 401 Unauthorized: bad credentials");
    await page.type("", "bad");
    await page.submit();
    expect(page.error()).toBe("server returned 401 Unauthorized: bad credentials");
  });

  it("sends spaces exactly as typed, nothing trimmed", async () => {
    const page = await Page.atLogin();
    await page.signIn("   ", " pass word ");
    expect(page.bridge.argsOf("login")).toEqual([{ username: "   ", password: " pass word " }]);
  });

  it("the document's own submission never happens (no reload)", async () => {
    const page = await Page.atLogin();
    await page.type("player", "ember");
    expect(await page.submit()).toBe(false);
  });

  it("Enter pressed again during a sign-in is ignored", async () => {
    const page = await Page.atLogin();
    await page.signIn();
    await page.submit();
    await page.submit();
    expect(page.bridge.argsOf("login")).toHaveLength(1);
  });

  it("two submissions before the view re-renders still send one sign-in", async () => {
    const page = await Page.atLogin();
    await page.type("player", "ember");
    page.form().dispatchEvent(new Event("submit", { cancelable: true }));
    page.form().dispatchEvent(new Event("submit", { cancelable: true }));
    await page.submit();
    expect(page.bridge.argsOf("login")).toHaveLength(1);
  });

  it("disables both inputs, the checkbox and the button while busy, and marks the form busy", async () => {
    const page = await Page.atLogin();
    expect(page.form().getAttribute("aria-busy")).toBe("false");
    await page.signIn();
    for (const control of [page.username(), page.password(), page.remember(), page.submitButton()]) {
      expect(control.disabled).toBe(true);
    }
    expect(page.submitButton().textContent).toBe("Signing in...");
    expect(page.form().getAttribute("aria-busy")).toBe("true");
    await page.fail("login", "x");
    for (const control of [page.username(), page.password(), page.remember(), page.submitButton()]) {
      expect(control.disabled).toBe(false);
    }
    expect(page.form().getAttribute("aria-busy")).toBe("false");
  });

  it("a failed sign-in keeps the typed username, password and remember flag", async () => {
    const page = await Page.atLogin();
    await page.signIn("someone@example.org", "secret", false);
    await page.fail("login", "server returned 401 Unauthorized: bad credentials");
    expect(page.username().value).toBe("someone@example.org");
    expect(page.password().value).toBe("secret");
    expect(page.remember().checked).toBe(false);
    expect(page.error()).toBe("server returned 401 Unauthorized: bad credentials");
  });

  it("with Remember me unticked the session is not saved and the check starts", async () => {
    const page = await Page.atLogin();
    await page.signIn("player", "ember", false);
    await page.answer("login", ISSUED);
    expect(page.bridge.invoked()).toEqual(["load_saved_session", "login", "check_update"]);
    expect(page.look()).toBe("checking");
  });

  it("waits for saving to finish before the check starts", async () => {
    const page = await Page.atLogin();
    await page.signIn();
    await page.answer("login", ISSUED);
    expect(page.bridge.invoked().at(-1)).toBe("save_saved_session");
    expect(page.look()).toBe("login");
    expect(page.submitButton().textContent).toBe("Signing in...");
  });

  it("the username field takes the focus whenever the form is shown", async () => {
    const page = await Page.atLogin();
    expect(document.activeElement).toBe(page.username());
    await page.signIn();
    await page.answer("login", ISSUED);
    await page.answer("save_saved_session", null);
    await page.fail("check_update", "expired");
    expect(document.activeElement).toBe(page.username());
  });
});
