import { useEffect, useRef, useState } from "preact/hooks";
import {
  type AuthTokens,
  type DownloadProgress,
  type Unsubscribe,
  checkUpdate,
  downloadAndInstall,
  errorText,
  launchGame,
  loadSavedSession,
  login,
  onDownloadProgress,
  saveSession,
  signOut,
} from "./commands";
import { latestPerFrame } from "./frames";
import { LoginForm } from "./LoginForm";
import { ProgressPanel } from "./ProgressPanel";
import { ReadyPanel } from "./ReadyPanel";
import { Title } from "./Title";

export type Screen = "loading" | "checking" | "login" | "updating" | "ready";

export function LauncherApp() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [tokens, setTokens] = useState<AuthTokens | null>(null);
  const [version, setVersion] = useState("");
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);
  const [busy, setBusy] = useState(false);
  const [launching, setLaunching] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Every sequence belongs to this view: once it is discarded, answers that
  // are still on their way must change nothing and start nothing.
  const alive = useRef(true);
  // The flags are also mirrored here because two presses can arrive before
  // the view re-renders with its controls disabled.
  const busyNow = useRef(false);
  const launchingNow = useRef(false);

  useEffect(() => {
    alive.current = true;
    loadSavedSession().then(
      (saved) => {
        if (!alive.current) return;
        if (saved != null) {
          setTokens(saved);
          setScreen("checking");
        } else {
          setScreen("login");
        }
      },
      // Nothing remembered that can be read: the player simply signs in.
      () => {
        if (alive.current) setScreen("login");
      },
    );
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (screen !== "checking" || tokens === null) return;
    void checkAndUpdate(tokens.access);
    // Only the arrival at "checking" starts a sequence; its own move to
    // "updating" must not end or restart it, so there is no cleanup here.
  }, [screen, tokens]);

  async function checkAndUpdate(accessToken: string): Promise<void> {
    try {
      const status = await checkUpdate(accessToken);
      if (!alive.current) return;
      setVersion(status.version);
      if (status.up_to_date) {
        setScreen("ready");
        return;
      }
      setScreen("updating");
      setDownloaded(0);
      setTotal(0);
      // Every event's figures are kept, but the bar is drawn once per frame, with the latest.
      const shown = latestPerFrame<DownloadProgress>((progress) => {
        if (!alive.current) return;
        setDownloaded(progress.downloaded);
        setTotal(progress.total);
      });
      const unsubscribe = await onDownloadProgress((progress) => {
        if (alive.current) shown.push(progress);
      });
      if (!alive.current) {
        endSubscription(unsubscribe);
        return;
      }
      try {
        await downloadAndInstall(accessToken);
      } finally {
        endSubscription(unsubscribe);
        // The bar gives way to the next screen; figures still waiting for a frame would only
        // be drawn into a view that is no longer shown.
        shown.cancel();
      }
      if (!alive.current) return;
      setScreen("ready");
    } catch (failure) {
      if (!alive.current) return;
      setError(errorText(failure));
      setScreen("login");
    }
  }

  async function signIn(username: string, password: string, remember: boolean): Promise<void> {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    setError(null);
    try {
      const issued = await login(username, password);
      if (!alive.current) return;
      if (remember) {
        await saveSession(issued);
        if (!alive.current) return;
      }
      setTokens(issued);
      setScreen("checking");
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      busyNow.current = false;
      if (alive.current) setBusy(false);
    }
  }

  async function play(): Promise<void> {
    if (tokens === null || launchingNow.current) return;
    launchingNow.current = true;
    setLaunching(true);
    setError(null);
    try {
      await launchGame(tokens);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      launchingNow.current = false;
      if (alive.current) setLaunching(false);
    }
  }

  async function leave(): Promise<void> {
    try {
      await signOut();
    } catch {
      // Forgetting the saved tokens failed; the player still asked to leave
      // this account, and the in-memory tokens are dropped all the same.
    }
    if (!alive.current) return;
    setTokens(null);
    setVersion("");
    setScreen("login");
  }

  return <main class="launcher">{panelFor(screen)}</main>;

  function panelFor(current: Screen) {
    switch (current) {
      case "loading":
      case "checking":
        return (
          <div class="panel">
            <Title />
            <p class="subtitle">Checking for updates...</p>
          </div>
        );
      case "login":
        return <LoginForm onSubmit={(u, p, r) => void signIn(u, p, r)} busy={busy} error={error} />;
      case "updating":
        return <ProgressPanel label="Downloading update..." downloaded={downloaded} total={total} />;
      case "ready":
        return (
          <ReadyPanel
            version={version}
            onPlay={() => void play()}
            onSignOut={() => void leave()}
            launching={launching}
            error={error}
          />
        );
    }
  }
}

// Ended without waiting: the next screen does not depend on the native side
// confirming, and a failed unlisten leaves nothing for the player to do.
function endSubscription(unsubscribe: Unsubscribe): void {
  unsubscribe().catch(() => undefined);
}
