import { describe, expect, it, vi } from "vitest";
import { LISTENER_ID, Page, settle } from "./harness";

describe("progress subscription around download_and_install", () => {
  it("is in place before download_and_install is called", async () => {
    const page = await Page.atChecking();
    await page.answer("check_update", { version: "2", up_to_date: false });
    expect(page.bridge.invoked().slice(-1)).toEqual(["plugin:event|listen"]);
    expect(page.bridge.isPending("download_and_install")).toBe(false);
    await page.answer("plugin:event|listen", LISTENER_ID);
    expect(page.bridge.invoked().slice(-2)).toEqual(["plugin:event|listen", "download_and_install"]);
    expect(page.bridge.argsOf("download_and_install")).toEqual([{ accessToken: "access-saved" }]);
  });

  it.each([
    { outcome: "completes", end: (page: Page) => page.answer("download_and_install", null) },
    { outcome: "fails", end: (page: Page) => page.fail("download_and_install", "disk full") },
  ])("is removed when the download $outcome, in the page and on the native side", async ({ end }) => {
    const page = await Page.atUpdating();
    await end(page);
    const tail = page.bridge.log.slice(-2);
    expect(tail).toEqual([
      { op: "dropListener", event: "download-progress", id: LISTENER_ID },
      {
        op: "invoke",
        cmd: "plugin:event|unlisten",
        args: { event: "download-progress", eventId: LISTENER_ID },
        argCount: 2,
      },
    ]);
    expect(page.bridge.emit(LISTENER_ID, { downloaded: 1, total: 1 })).toBe(false);
  });

  it("does not wait for unlisten to answer before showing the next screen", async () => {
    const page = await Page.atUpdating();
    await page.answer("download_and_install", null);
    expect(page.bridge.isPending("plugin:event|unlisten")).toBe(true);
    expect(page.look()).toBe("ready");
  });

  it("a failing unlisten changes nothing", async () => {
    const page = await Page.atUpdating();
    await page.answer("download_and_install", null);
    await page.fail("plugin:event|unlisten", "listener gone");
    expect(page.look()).toBe("ready");
    expect(page.error()).toBeNull();
  });

  it("shows each event's figures; the last one received wins", async () => {
    const page = await Page.atUpdating();
    expect(page.progressLabel()).toBe("Please wait...");
    page.bridge.emit(LISTENER_ID, { downloaded: 0, total: 10_485_760 });
    await settle();
    expect(page.progressLabel()).toBe("0 MB / 10.0 MB (0%)");
    expect(page.fill().style.width).toBe("0%");
    page.bridge.emit(LISTENER_ID, { downloaded: 1_048_576, total: 10_485_760 });
    page.bridge.emit(LISTENER_ID, { downloaded: 5_242_880, total: 10_485_760 });
    await settle();
    expect(page.progressLabel()).toBe("5.0 MB / 10.0 MB (50%)");
    expect(page.fill().style.width).toBe("50%");
  });

  it("draws the bar once a frame, with the latest figures of the events before it", async () => {
    const page = await Page.atUpdating();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (draw: FrameRequestCallback) => frames.push(draw));
    try {
      page.bridge.emit(LISTENER_ID, { downloaded: 1_048_576, total: 10_485_760 });
      page.bridge.emit(LISTENER_ID, { downloaded: 2_097_152, total: 10_485_760 });
      page.bridge.emit(LISTENER_ID, { downloaded: 3_145_728, total: 10_485_760 });
      await settle();
      expect(page.progressLabel()).toBe("Please wait...");
      expect(frames).toHaveLength(1);
      frames.splice(0).forEach((draw) => draw(0));
      await settle();
      expect(page.progressLabel()).toBe("3.0 MB / 10.0 MB (30%)");
      expect(page.fill().style.width).toBe("30%");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("starts each update from zero even after an earlier download moved the counters", async () => {
    const page = await Page.atUpdating();
    page.bridge.emit(LISTENER_ID, { downloaded: 9, total: 10 });
    await page.fail("download_and_install", "cut");
    await page.signIn("player", "ember", false);
    await page.answer("login", { access: "a2", refresh: "r2" });
    await page.answer("check_update", { version: "2", up_to_date: false });
    expect(page.progressLabel()).toBe("Please wait...");
    expect(page.fill().classList.contains("indeterminate")).toBe(true);
  });
});
