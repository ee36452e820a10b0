// A stand-in for the shell's injected bridge and the native side behind it,
// so that the page can be worked on in an ordinary browser (npm run dev, and
// the screenshot script). It is never part of a production build.
//
// It plays the whole road with a small fake launcher server:
//   user "player", password "ember"; any other password is refused.
// Query parameters (read only here) pick a situation:
//   ?screen=loading|login|checking|updating|ready   hold on that screen
//   ?fail=login|save|check|listen|download|launch|signout   that command fails
//   ?session=1        pretend tokens were remembered
//   ?indeterminate=1  the download does not declare its size
//   ?reset=1          forget what earlier visits remembered and installed
// Without ?screen the remembered tokens and the installed version persist in
// localStorage, so "Remember me" and a finished update survive a reload.

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Callback = (value: unknown) => void;

const LATEST_VERSION = "1.4.2";
const ARCHIVE_SIZE = 47_815_065;
const HELD_DOWNLOADED = 12_897_484;
const SESSION_KEY = "tidewell-dev.session";
const INSTALLED_KEY = "tidewell-dev.installed";
const EVENT_NAME_PATTERN = /^[\p{L}\p{N}\-/:_]+$/u;

const params = new URLSearchParams(window.location.search);
const held = params.get("screen");
const failing = new Set((params.get("fail") ?? "").split(",").filter((name) => name !== ""));
const indeterminate = params.get("indeterminate") === "1";
// A held screen is a fixed picture: it neither reads nor writes storage.
const persistent = held === null;

if (params.get("reset") === "1") {
  localStorage.removeItem(SESSION_KEY);
  localStorage.removeItem(INSTALLED_KEY);
}

// ---- page side: the same operations the shell injects ----

const callbacks = new Map<number, Callback>();
const listeners = new Map<string, Map<number, number>>();

function newId(): number {
  const id = new Uint32Array(1);
  crypto.getRandomValues(id);
  return id[0] ?? 0;
}

function storeCallback(fn: (value: never) => void, once: boolean): number {
  const id = newId();
  callbacks.set(id, (value) => {
    if (once) callbacks.delete(id);
    (fn as Callback)(value);
  });
  return id;
}

function fireCallback(id: number, value: unknown): void {
  const fn = callbacks.get(id);
  if (!fn) {
    console.warn(`[TIDEWELL] Couldn't find callback id ${id}.`);
    return;
  }
  fn(value);
}

function dropCallback(id: number): void {
  callbacks.delete(id);
}

function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const callback = storeCallback((value: unknown) => {
      dropCallback(error);
      resolve(value);
    }, true);
    const error = storeCallback((value: unknown) => {
      dropCallback(callback);
      reject(value);
    }, true);
    // Through JSON, as the real transport does, so nothing the page sends
    // survives that the native side could not have read.
    const message = JSON.parse(JSON.stringify({ cmd, callback, error, payload: args })) as CallMessage;
    setTimeout(() => handleCall(message), 0);
  });
}

function dropListener(event: string, listenerId: number): void {
  const handler = listeners.get(event)?.get(listenerId);
  listeners.get(event)?.delete(listenerId);
  if (handler !== undefined) dropCallback(handler);
}

window.__TIDEWELL_BRIDGE__ = { storeCallback, fireCallback, dropCallback, invoke } as Window["__TIDEWELL_BRIDGE__"];
window.__TIDEWELL_EVENTS__ = { dropListener };

// ---- native side ----

interface CallMessage {
  cmd: string;
  callback: number;
  error: number;
  payload: { [key: string]: Json };
}

type Reply = { ok: Json } | { err: string };

class CommandFailure {
  constructor(readonly text: string) {}
}

let nextListenerId = 1;

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function never(): Promise<never> {
  return new Promise(() => undefined);
}

function arg(message: CallMessage, key: string, type: "string" | "object"): Json {
  const value = message.payload[key];
  if (value === undefined) {
    throw new CommandFailure(
      `invalid args \`${key}\` for command \`${message.cmd}\`: command ${message.cmd} missing required key ${key}`,
    );
  }
  if (typeof value !== type || value === null) {
    throw new CommandFailure(`invalid args \`${key}\` for command \`${message.cmd}\`: invalid type, expected ${type}`);
  }
  return value;
}

function tokensArg(message: CallMessage): Json {
  const tokens = arg(message, "tokens", "object") as { [key: string]: Json };
  if (typeof tokens["access"] !== "string" || typeof tokens["refresh"] !== "string") {
    throw new CommandFailure(`invalid args \`tokens\` for command \`${message.cmd}\`: missing field \`access\``);
  }
  return tokens;
}

function failIfAsked(name: string, text: string): void {
  if (failing.has(name)) throw new CommandFailure(text);
}

function rememberedSession(): Json {
  if (held === "loading" || held === "login") return null;
  if (held !== null || params.get("session") === "1") {
    return { access: "dev-access-remembered", refresh: "dev-refresh-remembered" };
  }
  const saved = localStorage.getItem(SESSION_KEY);
  return saved === null ? null : (JSON.parse(saved) as Json);
}

function installedVersion(): string | null {
  if (held === "ready") return LATEST_VERSION;
  if (held !== null) return null;
  return localStorage.getItem(INSTALLED_KEY);
}

function emit(event: string, payload: Json): void {
  for (const [id, handler] of listeners.get(event) ?? []) {
    fireCallback(handler, { event, payload, id });
  }
}

async function download(): Promise<null> {
  const total = indeterminate ? 0 : ARCHIVE_SIZE;
  const stopAt = held === "updating" ? HELD_DOWNLOADED : ARCHIVE_SIZE;
  const chunk = 1_048_576;
  let downloaded = 0;
  for (;;) {
    downloaded = Math.min(downloaded + chunk, stopAt);
    emit("download-progress", { downloaded, total });
    if (downloaded >= stopAt) break;
    if (failing.has("download") && downloaded >= ARCHIVE_SIZE / 3) {
      throw new CommandFailure("error decoding response body");
    }
    await delay(60);
  }
  if (held === "updating") return never();
  if (persistent) localStorage.setItem(INSTALLED_KEY, LATEST_VERSION);
  return null;
}

async function run(message: CallMessage): Promise<Json> {
  switch (message.cmd) {
    case "load_saved_session":
      if (held === "loading") return never();
      await delay(300);
      return rememberedSession();
    case "login": {
      const username = arg(message, "username", "string");
      const password = arg(message, "password", "string");
      await delay(700);
      failIfAsked("login", "error sending request for url (http://127.0.0.1:8080/auth/login)");
      if (username !== "player" || password !== "ember") {
        throw new CommandFailure("server returned 401 Unauthorized: bad credentials");
      }
      return { access: `dev-access-${newId()}`, refresh: `dev-refresh-${newId()}` };
    }
    case "save_saved_session": {
      const tokens = tokensArg(message);
      failIfAsked("save", "Permission denied (os error 13)");
      if (persistent) localStorage.setItem(SESSION_KEY, JSON.stringify(tokens));
      return null;
    }
    case "sign_out":
      if (persistent) localStorage.removeItem(SESSION_KEY);
      failIfAsked("signout", "Permission denied (os error 13)");
      return null;
    case "check_update": {
      arg(message, "accessToken", "string");
      if (held === "checking") return never();
      await delay(600);
      failIfAsked("check", "server returned 401 Unauthorized: token expired");
      return { version: LATEST_VERSION, up_to_date: installedVersion() === LATEST_VERSION };
    }
    case "download_and_install":
      arg(message, "accessToken", "string");
      await delay(200);
      return download();
    case "launch_game":
      tokensArg(message);
      await delay(800);
      failIfAsked("launch", "No such file or directory (os error 2)");
      return null;
    case "plugin:event|listen": {
      const event = arg(message, "event", "string") as string;
      const handler = message.payload["handler"];
      failIfAsked("listen", "event listening is not available");
      if (!EVENT_NAME_PATTERN.test(event)) {
        throw new CommandFailure(
          "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.",
        );
      }
      if (typeof handler !== "number") throw new CommandFailure("invalid args `handler` for command `listen`");
      const id = nextListenerId++;
      const forEvent = listeners.get(event) ?? new Map<number, number>();
      forEvent.set(id, handler);
      listeners.set(event, forEvent);
      return id;
    }
    case "plugin:event|unlisten": {
      const event = arg(message, "event", "string") as string;
      const eventId = message.payload["eventId"];
      if (typeof eventId === "number") listeners.get(event)?.delete(eventId);
      return null;
    }
    default:
      throw new CommandFailure(`Command ${message.cmd} not found`);
  }
}

async function reply(message: CallMessage): Promise<Reply> {
  try {
    return { ok: await run(message) };
  } catch (failure) {
    if (failure instanceof CommandFailure) return { err: failure.text };
    throw failure;
  }
}

function handleCall(message: CallMessage): void {
  void reply(message).then((answer) => {
    if ("ok" in answer) fireCallback(message.callback, answer.ok);
    else fireCallback(message.error, answer.err);
  });
}
