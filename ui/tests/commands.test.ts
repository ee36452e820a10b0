import { beforeEach, describe, expect, it } from "vitest";
import {
  type AuthTokens,
  checkUpdate,
  downloadAndInstall,
  launchGame,
  loadSavedSession,
  login,
  onDownloadProgress,
  saveSession,
  signOut,
} from "../src/commands";
import { FakeBridge } from "./fake-bridge";

const TOKENS: AuthTokens = { access: "acc-1", refresh: "ref-1" };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
});

// Each wrapper against the exact command name and argument keys the native
// side decodes; a renamed key there is a "missing required key" failure.
const WRAPPERS: {
  name: string;
  call: () => Promise<unknown>;
  cmd: string;
  args: Record<string, unknown>;
  reply: unknown;
  value: unknown;
}[] = [
  {
    name: "login",
    call: () => login(" player ", "p w"),
    cmd: "login",
    args: { username: " player ", password: "p w" },
    reply: TOKENS,
    value: TOKENS,
  },
  {
    name: "loadSavedSession",
    call: () => loadSavedSession(),
    cmd: "load_saved_session",
    args: {},
    reply: null,
    value: null,
  },
  {
    name: "saveSession",
    call: () => saveSession(TOKENS),
    cmd: "save_saved_session",
    args: { tokens: { access: "acc-1", refresh: "ref-1" } },
    reply: null,
    value: undefined,
  },
  { name: "signOut", call: () => signOut(), cmd: "sign_out", args: {}, reply: null, value: undefined },
  {
    name: "checkUpdate",
    call: () => checkUpdate("acc-1"),
    cmd: "check_update",
    args: { accessToken: "acc-1" },
    reply: { version: "2.0.1", up_to_date: false },
    value: { version: "2.0.1", up_to_date: false },
  },
  {
    name: "downloadAndInstall",
    call: () => downloadAndInstall("acc-1"),
    cmd: "download_and_install",
    args: { accessToken: "acc-1" },
    reply: null,
    value: undefined,
  },
  {
    name: "launchGame",
    call: () => launchGame(TOKENS),
    cmd: "launch_game",
    args: { tokens: { access: "acc-1", refresh: "ref-1" } },
    reply: null,
    value: undefined,
  },
];

describe("command wrappers", () => {
  it.each(WRAPPERS)("$name sends $cmd with exactly its argument keys and no options", async (row) => {
    const pending = row.call();
    expect(bridge.log).toEqual([{ op: "invoke", cmd: row.cmd, args: row.args, argCount: 2 }]);
    bridge.resolve(row.cmd, row.reply);
    await expect(pending).resolves.toEqual(row.value);
  });

  it.each(WRAPPERS)("$name passes the failure text on unchanged", async (row) => {
    const pending = row.call();
    bridge.reject(row.cmd, "  Command failed: <b>raw</b> text  ");
    await expect(pending).rejects.toBe("  Command failed: <b>raw</b> text  ");
  });

  it("hands the tokens record back exactly as it came, refresh token included", async () => {
    const issued = { access: "a", refresh: "r" };
    const pending = launchGame(issued);
    expect(bridge.argsOf("launch_game")).toEqual([{ tokens: { access: "a", refresh: "r" } }]);
    bridge.resolve("launch_game", null);
    await pending;
  });
});

describe("onDownloadProgress", () => {
  it("subscribes to download-progress for any target with a lasting handler callback", async () => {
    const pending = onDownloadProgress(() => undefined);
    const stored = bridge.log[0];
    expect(stored).toMatchObject({ op: "storeCallback", once: false });
    const handlerId = stored?.op === "storeCallback" ? stored.id : -1;
    expect(bridge.log[1]).toEqual({
      op: "invoke",
      cmd: "plugin:event|listen",
      args: { event: "download-progress", target: { kind: "Any" }, handler: handlerId },
      argCount: 2,
    });
    bridge.resolve("plugin:event|listen", 41);
    await expect(pending).resolves.toBeTypeOf("function");
  });

  it("passes only the payload of each event to the handler, every time", async () => {
    const seen: unknown[] = [];
    const pending = onDownloadProgress((progress) => seen.push(progress));
    bridge.resolve("plugin:event|listen", 41);
    await pending;
    bridge.emit(41, { downloaded: 10, total: 100 });
    bridge.emit(41, { downloaded: 20, total: 100 });
    expect(seen).toEqual([
      { downloaded: 10, total: 100 },
      { downloaded: 20, total: 100 },
    ]);
  });

  it("unsubscribes by dropping the listener in the page, then unlistening on the native side", async () => {
    const seen: unknown[] = [];
    const pending = onDownloadProgress((progress) => seen.push(progress));
    bridge.resolve("plugin:event|listen", 41);
    const unsubscribe = await pending;
    const before = bridge.log.length;

    const done = unsubscribe();
    expect(bridge.log.slice(before)).toEqual([
      { op: "dropListener", event: "download-progress", id: 41 },
      { op: "invoke", cmd: "plugin:event|unlisten", args: { event: "download-progress", eventId: 41 }, argCount: 2 },
    ]);
    expect(bridge.emit(41, { downloaded: 1, total: 2 })).toBe(false);
    expect(seen).toEqual([]);
    bridge.resolve("plugin:event|unlisten", null);
    await expect(done).resolves.toBeUndefined();
  });

  it("fails with the listen failure text unchanged", async () => {
    const pending = onDownloadProgress(() => undefined);
    bridge.reject("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    await expect(pending).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });
});
