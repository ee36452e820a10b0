import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ISSUED, type Look, Page } from "./harness";

// Texts the native side may send: shown exactly, markup-looking characters
// as text, surrounding spaces and all.
const ODD_TEXT = "  invalid args `tokens` for command `launch_game`: <b>not</b> & \"so\"  ";

interface FailureRow {
  command: string;
  lands: Look;
  reach: () => Promise<Page>;
}

const FAILURES: FailureRow[] = [
  {
    command: "login",
    lands: "login",
    reach: async () => {
      const page = await Page.atLogin();
      await page.signIn();
      return page;
    },
  },
  {
    command: "save_saved_session",
    lands: "login",
    reach: async () => {
      const page = await Page.atLogin();
      await page.signIn();
      await page.answer("login", ISSUED);
      return page;
    },
  },
  { command: "check_update", lands: "login", reach: () => Page.atChecking() },
  {
    command: "plugin:event|listen",
    lands: "login",
    reach: async () => {
      const page = await Page.atChecking();
      await page.answer("check_update", { version: "2", up_to_date: false });
      return page;
    },
  },
  { command: "download_and_install", lands: "login", reach: () => Page.atUpdating() },
  {
    command: "launch_game",
    lands: "ready",
    reach: async () => {
      const page = await Page.atReady();
      await page.play();
      return page;
    },
  },
];

describe("failures land where they belong, with the text unchanged", () => {
  it.each(FAILURES)("$command failure shows on the $lands screen", async ({ command, lands, reach }) => {
    const page = await reach();
    await page.fail(command, ODD_TEXT);
    expect(page.look()).toBe(lands);
    expect(page.error()).toBe(ODD_TEXT);
    const paragraph = page.container.querySelector("p.error");
    expect(paragraph?.children).toHaveLength(0);
  });

  it.each(FAILURES)("$command failing with an empty text shows no paragraph but still moves", async (row) => {
    const page = await row.reach();
    await page.fail(row.command, "");
    expect(page.look()).toBe(row.lands);
    expect(page.error()).toBeNull();
  });

  it("a failure value that is not a string is shown by the standard conversion", async () => {
    const page = await Page.atChecking();
    await page.fail("check_update", 503);
    expect(page.error()).toBe("503");
  });

  it.each(["check_update", "download_and_install"])(
    "after a %s failure the sign-in form is fresh: fields empty, remember ticked, focus in username",
    async (command) => {
      const page = command === "check_update" ? await Page.atChecking() : await Page.atUpdating();
      await page.fail(command, "boom");
      expect(page.username().value).toBe("");
      expect(page.password().value).toBe("");
      expect(page.remember().checked).toBe(true);
      expect(document.activeElement).toBe(page.username());
    },
  );
});

describe("what clears the error text", () => {
  it("the start of an accepted sign-in clears it at once", async () => {
    const page = await Page.atChecking();
    await page.fail("check_update", "server returned 401 Unauthorized: token expired");
    await page.signIn();
    expect(page.error()).toBeNull();
  });

  it("the next press of Play clears a launch failure at once", async () => {
    const page = await Page.atReady();
    await page.play();
    await page.fail("launch_game", "No such file or directory (os error 2)");
    await page.play();
    expect(page.error()).toBeNull();
    expect(page.playButton().textContent).toBe("Launching...");
  });

  it("Sign out keeps a launch failure on the sign-in screen until the next accepted submission", async () => {
    const page = await Page.atReady();
    await page.play();
    await page.fail("launch_game", "No such file or directory (os error 2)");
    await page.signOut();
    await page.answer("sign_out", null);
    expect(page.look()).toBe("login");
    expect(page.error()).toBe("No such file or directory (os error 2)");
    await page.type("", "x");
    await page.submit();
    expect(page.error()).toBe("No such file or directory (os error 2)");
    await page.signIn();
    expect(page.error()).toBeNull();
  });

  it("a check failure after a sign-in replaces nothing but the error: no retry by itself", async () => {
    const page = await Page.atLogin();
    await page.signIn("player", "ember", false);
    await page.answer("login", ISSUED);
    await page.fail("check_update", "error sending request");
    expect(page.bridge.invoked()).toEqual(["load_saved_session", "login", "check_update"]);
    expect(page.look()).toBe("login");
  });
});

describe("a long error text", () => {
  // A refused sign-in once showed a 4 MiB body whole, and the box pushed Sign In
  // out of the 620 px window. The box keeps to a few lines and scrolls, and it
  // lays out the text's first part only, with the rest behind "Show more" (a
  // megabyte here, to keep the test quick on a busy machine; the parts and the
  // whole text they add up to are tested in error-text.test.tsx).
  const STYLESHEET = readFileSync(resolve(import.meta.dirname, "../src/style.css"), "utf8");
  const HUGE = `server returned 401 Unauthorized: ${"credentials refused, ".repeat(50_000)}`;

  it.each(FAILURES)("from $command scrolls inside a box of bounded height", async ({ command, reach }) => {
    const style = document.createElement("style");
    style.textContent = STYLESHEET;
    document.head.append(style);
    try {
      const page = await reach();
      await page.fail(command, HUGE);
      const paragraph = page.container.querySelector("p.error") as Element;
      const parts = Array.from(paragraph.querySelectorAll(".error-part"), (part) => part.textContent ?? "");
      expect(parts).toHaveLength(1);
      expect(HUGE.startsWith(parts[0] ?? "-")).toBe(true);
      expect(paragraph.querySelector("button.error-more")?.textContent).toBe("Show more");
      const box = getComputedStyle(paragraph);
      expect(box.maxHeight).toBe("120px");
      expect(box.overflowY).toBe("auto");
    } finally {
      style.remove();
    }
  }, 30_000);
});
