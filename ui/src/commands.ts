import { bridge, events } from "./bridge";

export interface AuthTokens {
  access: string;
  refresh: string;
}

export interface UpdateStatus {
  version: string;
  up_to_date: boolean;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
}

// What the native side hands a listener for each emitted event; the page
// passes only `payload` on.
interface EventDelivery<P> {
  event: string;
  payload: P;
  id: number;
}

type NoArgs = Record<string, never>;

// The one place where command names, argument keys and result shapes are
// written down; every wrapper below is checked against it.
interface CommandTable {
  login: { args: { username: string; password: string }; result: AuthTokens };
  load_saved_session: { args: NoArgs; result: AuthTokens | null };
  save_saved_session: { args: { tokens: AuthTokens }; result: null };
  sign_out: { args: NoArgs; result: null };
  check_update: { args: { accessToken: string }; result: UpdateStatus };
  download_and_install: { args: { accessToken: string }; result: null };
  launch_game: { args: { tokens: AuthTokens }; result: null };
  "plugin:event|listen": {
    args: { event: EventName; target: { kind: "Any" }; handler: number };
    result: number;
  };
  "plugin:event|unlisten": { args: { event: EventName; eventId: number }; result: null };
}

export type CommandName = keyof CommandTable;

const DOWNLOAD_PROGRESS = "download-progress";
type EventName = typeof DOWNLOAD_PROGRESS;

function call<C extends CommandName>(
  cmd: C,
  args: CommandTable[C]["args"],
): Promise<CommandTable[C]["result"]> {
  // The native side answers with the JSON it was given to, so the shape is
  // the table's by contract; no options are ever passed.
  return bridge().invoke(cmd, args) as Promise<CommandTable[C]["result"]>;
}

export function login(username: string, password: string): Promise<AuthTokens> {
  return call("login", { username, password });
}

export function loadSavedSession(): Promise<AuthTokens | null> {
  return call("load_saved_session", {});
}

export async function saveSession(tokens: AuthTokens): Promise<void> {
  await call("save_saved_session", { tokens });
}

export async function signOut(): Promise<void> {
  await call("sign_out", {});
}

export function checkUpdate(accessToken: string): Promise<UpdateStatus> {
  return call("check_update", { accessToken });
}

export async function downloadAndInstall(accessToken: string): Promise<void> {
  await call("download_and_install", { accessToken });
}

export async function launchGame(tokens: AuthTokens): Promise<void> {
  await call("launch_game", { tokens });
}

export type Unsubscribe = () => Promise<void>;

export async function onDownloadProgress(
  handler: (progress: DownloadProgress) => void,
): Promise<Unsubscribe> {
  // Kept for the whole subscription (not once): every chunk of a download
  // arrives through the same callback.
  const handlerId = bridge().storeCallback((delivery: EventDelivery<DownloadProgress>) => {
    handler(delivery.payload);
  }, false);
  const listenerId = await call("plugin:event|listen", {
    event: DOWNLOAD_PROGRESS,
    target: { kind: "Any" },
    handler: handlerId,
  });
  return async () => {
    // Dropped in the page first, so an event already on its way finds no
    // handler even before the native side has forgotten the listener.
    events().dropListener(DOWNLOAD_PROGRESS, listenerId);
    await call("plugin:event|unlisten", { event: DOWNLOAD_PROGRESS, eventId: listenerId });
  };
}

// Failures arrive as the native side's plain error text; anything else
// (a fault of the page itself) is shown the way the language prints it.
export function errorText(failure: unknown): string {
  return String(failure);
}
