import { describe, expect, it } from "vitest";
import { ISSUED, LISTENER_ID, type Look, Page, TOKENS } from "./harness";

// One row per transition of the page's state table: how to reach the "from"
// state, the trigger, the screen that must follow, and what else must hold.
interface Row {
  from: string;
  trigger: string;
  to: Look;
  run: () => Promise<Page>;
  also: (page: Page) => void;
}

const ROWS: Row[] = [
  {
    from: "page start",
    trigger: "the root view is first shown",
    to: "checking", // the loading screen looks like the checking one
    run: () => Page.started(),
    also: (page) => {
      expect(page.bridge.log).toEqual([{ op: "invoke", cmd: "load_saved_session", args: {}, argCount: 2 }]);
      expect(page.container.querySelector(".subtitle")?.textContent).toBe("Checking for updates...");
      expect(page.container.querySelectorAll("button, input")).toHaveLength(0);
    },
  },
  {
    from: "loading",
    trigger: "saved tokens returned",
    to: "checking",
    run: async () => {
      const page = await Page.started();
      await page.answer("load_saved_session", TOKENS);
      return page;
    },
    also: (page) => {
      expect(page.bridge.invoked()).toEqual(["load_saved_session", "check_update"]);
      expect(page.bridge.argsOf("check_update")).toEqual([{ accessToken: "access-saved" }]);
    },
  },
  {
    from: "loading",
    trigger: "null returned",
    to: "login",
    run: () => Page.atLogin(),
    also: (page) => {
      expect(page.error()).toBeNull();
      expect(page.bridge.invoked()).toEqual(["load_saved_session"]);
    },
  },
  {
    from: "loading",
    trigger: "a failure",
    to: "login",
    run: async () => {
      const page = await Page.started();
      await page.fail("load_saved_session", "disk on fire");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBeNull();
      expect(page.container.textContent).not.toContain("disk on fire");
    },
  },
  {
    from: "login",
    trigger: "form submitted and accepted",
    to: "login",
    run: async () => {
      const page = await Page.atLogin();
      await page.signIn("player", "wrong");
      await page.fail("login", "server returned 401 Unauthorized: bad credentials");
      await page.submit();
      return page;
    },
    also: (page) => {
      expect(page.error()).toBeNull();
      expect(page.submitButton().textContent).toBe("Signing in...");
      expect(page.form().getAttribute("aria-busy")).toBe("true");
      expect(page.bridge.argsOf("login")).toHaveLength(2);
    },
  },
  {
    from: "login",
    trigger: "sign-in and saving succeed",
    to: "checking",
    run: async () => {
      const page = await Page.atLogin();
      await page.signIn("player", "ember", true);
      await page.answer("login", ISSUED);
      await page.answer("save_saved_session", null);
      return page;
    },
    also: (page) => {
      expect(page.bridge.invoked()).toEqual(["load_saved_session", "login", "save_saved_session", "check_update"]);
      expect(page.bridge.argsOf("save_saved_session")).toEqual([{ tokens: ISSUED }]);
      expect(page.bridge.argsOf("check_update")).toEqual([{ accessToken: "access-issued" }]);
    },
  },
  {
    from: "login",
    trigger: "sign-in fails",
    to: "login",
    run: async () => {
      const page = await Page.atLogin();
      await page.signIn("player", "wrong");
      await page.fail("login", "server returned 401 Unauthorized: bad credentials");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBe("server returned 401 Unauthorized: bad credentials");
      expect(page.submitButton().textContent).toBe("Sign In");
      expect(page.submitButton().disabled).toBe(false);
    },
  },
  {
    from: "login",
    trigger: "saving fails",
    to: "login",
    run: async () => {
      const page = await Page.atLogin();
      await page.signIn();
      await page.answer("login", ISSUED);
      await page.fail("save_saved_session", "Permission denied (os error 13)");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBe("Permission denied (os error 13)");
      expect(page.bridge.invoked()).not.toContain("check_update");
    },
  },
  {
    from: "checking",
    trigger: "check reports up to date",
    to: "ready",
    run: async () => {
      const page = await Page.atChecking();
      await page.answer("check_update", { version: "1.9.3", up_to_date: true });
      return page;
    },
    also: (page) => {
      expect(page.container.querySelector(".subtitle")?.textContent).toBe("Emberhold \u00b7 Up to date \u00b7 1.9.3");
      expect(page.bridge.invoked()).not.toContain("plugin:event|listen");
    },
  },
  {
    from: "checking",
    trigger: "check reports not up to date",
    to: "updating",
    run: async () => {
      const page = await Page.atChecking();
      await page.answer("check_update", { version: "2.0.0", up_to_date: false });
      return page;
    },
    also: (page) => {
      expect(page.progressLabel()).toBe("Please wait...");
      expect(page.bridge.invoked().at(-1)).toBe("plugin:event|listen");
      expect(page.bridge.invoked()).not.toContain("download_and_install");
    },
  },
  {
    from: "checking",
    trigger: "check fails",
    to: "login",
    run: async () => {
      const page = await Page.atChecking();
      await page.fail("check_update", "server returned 401 Unauthorized: token expired");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBe("server returned 401 Unauthorized: token expired");
    },
  },
  {
    from: "updating",
    trigger: "download and installation complete",
    to: "ready",
    run: async () => {
      const page = await Page.atUpdating("2.0.0");
      await page.answer("download_and_install", null);
      return page;
    },
    also: (page) => {
      expect(page.bridge.log.slice(-2)).toEqual([
        { op: "dropListener", event: "download-progress", id: LISTENER_ID },
        {
          op: "invoke",
          cmd: "plugin:event|unlisten",
          args: { event: "download-progress", eventId: LISTENER_ID },
          argCount: 2,
        },
      ]);
      expect(page.container.querySelector(".subtitle")?.textContent).toBe("Emberhold \u00b7 Up to date \u00b7 2.0.0");
    },
  },
  {
    from: "updating",
    trigger: "subscription fails",
    to: "login",
    run: async () => {
      const page = await Page.atChecking();
      await page.answer("check_update", { version: "2.0.0", up_to_date: false });
      await page.fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBe("Command plugin:event|listen not allowed by ACL");
      expect(page.bridge.invoked()).not.toContain("download_and_install");
    },
  },
  {
    from: "updating",
    trigger: "download or installation fails",
    to: "login",
    run: async () => {
      const page = await Page.atUpdating();
      await page.fail("download_and_install", "error decoding response body");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBe("error decoding response body");
      expect(page.bridge.invoked().at(-1)).toBe("plugin:event|unlisten");
      expect(page.bridge.log).toContainEqual({ op: "dropListener", event: "download-progress", id: LISTENER_ID });
    },
  },
  {
    from: "ready",
    trigger: "Play (under way)",
    to: "ready",
    run: async () => {
      const page = await Page.atReady();
      await page.play();
      return page;
    },
    also: (page) => {
      expect(page.bridge.argsOf("launch_game")).toEqual([{ tokens: TOKENS }]);
      expect(page.playButton().textContent).toBe("Launching...");
      expect(page.playButton().disabled).toBe(true);
      expect(page.signOutButton().disabled).toBe(true);
    },
  },
  {
    from: "ready",
    trigger: "Play fails",
    to: "ready",
    run: async () => {
      const page = await Page.atReady();
      await page.play();
      await page.fail("launch_game", "No such file or directory (os error 2)");
      return page;
    },
    also: (page) => {
      expect(page.error()).toBe("No such file or directory (os error 2)");
      expect(page.playButton().textContent).toBe("Play");
      expect(page.playButton().disabled).toBe(false);
    },
  },
  {
    from: "ready",
    trigger: "Play succeeds",
    to: "ready",
    run: async () => {
      const page = await Page.atReady();
      await page.play();
      await page.answer("launch_game", null);
      return page;
    },
    also: (page) => {
      expect(page.error()).toBeNull();
      expect(page.playButton().textContent).toBe("Play");
      expect(page.playButton().disabled).toBe(false);
    },
  },
  {
    from: "ready",
    trigger: "Sign out",
    to: "login",
    run: async () => {
      const page = await Page.atReady();
      await page.signOut();
      await page.answer("sign_out", null);
      return page;
    },
    also: (page) => {
      expect(page.bridge.argsOf("sign_out")).toEqual([{}]);
      expect(page.username().value).toBe("");
      expect(page.remember().checked).toBe(true);
    },
  },
];

describe("state table", () => {
  it.each(ROWS)('"$from" --[$trigger]--> "$to"', async (row) => {
    const page = await row.run();
    expect(page.look()).toBe(row.to);
    row.also(page);
  });
});

describe("ready screen invariants", () => {
  it("Sign out forgets the tokens: the next Play-capable session uses the newly issued ones", async () => {
    const page = await Page.atReady("1.0.0");
    await page.signOut();
    await page.answer("sign_out", null);
    await page.signIn("player", "ember", false);
    await page.answer("login", ISSUED);
    await page.answer("check_update", { version: "1.0.1", up_to_date: true });
    expect(page.container.querySelector(".subtitle")?.textContent).toBe("Emberhold \u00b7 Up to date \u00b7 1.0.1");
    await page.play();
    expect(page.bridge.argsOf("launch_game")).toEqual([{ tokens: ISSUED }]);
  });

  it("a failed sign_out still leads to the sign-in screen", async () => {
    const page = await Page.atReady();
    await page.signOut();
    expect(page.look()).toBe("ready");
    await page.fail("sign_out", "Permission denied (os error 13)");
    expect(page.look()).toBe("login");
    expect(page.error()).toBeNull();
  });

  it("Play can be pressed again after it answered, starting the game again", async () => {
    const page = await Page.atReady();
    await page.play();
    await page.answer("launch_game", null);
    await page.play();
    expect(page.bridge.argsOf("launch_game")).toHaveLength(2);
  });

  it("a second press while launching starts nothing", async () => {
    const page = await Page.atReady();
    page.playButton().click();
    page.playButton().click();
    await page.play();
    expect(page.bridge.argsOf("launch_game")).toHaveLength(1);
  });

  it("after an update the ready screen shows the version the check reported", async () => {
    const page = await Page.atUpdating("3.1.4");
    page.bridge.emit(LISTENER_ID, { downloaded: 5, total: 10 });
    await page.answer("download_and_install", null);
    expect(page.container.querySelector(".subtitle")?.textContent).toBe("Emberhold \u00b7 Up to date \u00b7 3.1.4");
  });
});
