import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ISSUED, LISTENER_ID, Page, settle, TOKENS } from "./harness";

// Anything Preact or the page would complain about after the view is gone.
let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  consoleError = vi.spyOn(console, "error");
});
afterEach(() => {
  expect(consoleError).not.toHaveBeenCalled();
  consoleError.mockRestore();
});

describe("a discarded view changes nothing", () => {
  it("saved tokens arriving after the view is gone start no check", async () => {
    const page = await Page.started();
    page.unmount();
    await page.answer("load_saved_session", TOKENS);
    expect(page.bridge.invoked()).toEqual(["load_saved_session"]);
    expect(page.container.innerHTML).toBe("");
  });

  it("an outdated check answered after the view is gone subscribes to nothing and downloads nothing", async () => {
    const page = await Page.atChecking();
    page.unmount();
    await page.answer("check_update", { version: "2", up_to_date: false });
    expect(page.bridge.invoked()).toEqual(["load_saved_session", "check_update"]);
  });

  it("a subscription completed after the view is gone is ended at once and no download starts", async () => {
    const page = await Page.atChecking();
    await page.answer("check_update", { version: "2", up_to_date: false });
    page.unmount();
    await page.answer("plugin:event|listen", LISTENER_ID);
    expect(page.bridge.invoked().slice(-1)).toEqual(["plugin:event|unlisten"]);
    expect(page.bridge.invoked()).not.toContain("download_and_install");
  });

  it("a download finishing after the view is gone only ends its subscription", async () => {
    const page = await Page.atUpdating();
    page.unmount();
    expect(page.bridge.emit(LISTENER_ID, { downloaded: 1, total: 2 })).toBe(true);
    await page.answer("download_and_install", null);
    expect(page.bridge.invoked().slice(-2)).toEqual(["download_and_install", "plugin:event|unlisten"]);
    expect(page.container.innerHTML).toBe("");
  });

  it("a sign-in answered after the view is gone saves nothing and checks nothing", async () => {
    const page = await Page.atLogin();
    await page.signIn();
    page.unmount();
    await page.answer("login", ISSUED);
    expect(page.bridge.invoked()).toEqual(["load_saved_session", "login"]);
  });

  it("a failure arriving after the view is gone shows nowhere", async () => {
    const page = await Page.atReady();
    await page.play();
    page.unmount();
    await page.fail("launch_game", "late failure");
    await settle();
    expect(page.container.innerHTML).toBe("");
  });

  it("a second view is not disturbed by the first one's late answers", async () => {
    const first = await Page.atChecking();
    first.unmount();
    const second = await Page.atReady("5.0.0");
    first.bridge.resolve("check_update", { version: "1", up_to_date: false });
    await settle();
    expect(second.look()).toBe("ready");
    expect(second.container.querySelector(".subtitle")?.textContent).toBe("Emberhold \u00b7 Up to date \u00b7 5.0.0");
  });
});
