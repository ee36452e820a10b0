#!/usr/bin/python3
"""The Windows launcher's road under Wine, against the stand-in WebView2 runtime.

Each start of the launcher is checked as the runtime sees it (driver.load_page): the scheme, the
scripts before Navigate, the page files served. Then the page's calls are played as the page makes
them, and what the launcher did is checked on the server, on disk and in the games it started.

    road.py ROWS --wine-run SCRIPT --prefix DIR --launcher EXE --page DIR --devserver PATH
            --demo-build DIR --out DIR

ROWS: road (sign-in, download, Play, restart with the saved session, sign-out), failures (the
refused sign-in and the cut download), runtime_rules (navigation, new windows, foreign messages,
closing), window_events (activation, moves, browser keys, a failed render process), endings (the
browser process ended, closing during creation, the data folder's name taken by a file).
Run it in a private network (private_network.sh): the server must be on 127.0.0.1:8080.
"""

import argparse
import json
import shutil
import subprocess
import sys
import traceback
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from driver import (  # noqa: E402
    APP_ORIGIN,
    ENTRY_URI,
    DOCUMENT,
    FATAL_START_TEXT,
    Launcher,
    StandIn,
    WalkFailure,
    check,
    check_served,
    check_ui_thread,
    load_page,
    wait_for,
)
from harness import SERVER_PORT, DevServer  # noqa: E402

ACCOUNT = "player"
PASSWORD = "ember"
GAME = "Mistvale.exe"
RUNS_FILE = "standin-runs.jsonl"
BAD_CREDENTIALS = "server returned 401 Unauthorized: bad credentials"
CUT_DOWNLOAD = "error reading a body from connection"
DOWNLOAD_PROGRESS = "download-progress"
APP_DATA = "com.fernhollow.mistvalelauncher"
SESSION_FILE = "launcher_session.json"
# WM_ACTIVATE's states; COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
WA_INACTIVE, WA_ACTIVE, WA_CLICKACTIVE = 0, 1, 2
FOCUS_PROGRAMMATIC = 0
# COREWEBVIEW2_KEY_EVENT_KIND, and the virtual keys of the rows
KEY_DOWN, KEY_UP, SYSTEM_KEY_DOWN = 0, 1, 2
VK_RETURN, VK_LEFT, VK_F5 = 0x0D, 0x25, 0x74
# COREWEBVIEW2_PROCESS_FAILED_KIND
BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED, RENDER_PROCESS_UNRESPONSIVE = 0, 1, 2


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class Road:
    def __init__(self, args):
        self.args = args
        self.out = Path(args.out)
        self.prefix = Path(args.prefix)
        self.server = None
        self.launcher = None
        self.standin = None
        self.starts = 0

    def step(self, text):
        print(f"standin: {text}", flush=True)

    # -- the Wine prefix

    def wine(self, *command):
        subprocess.run([self.args.wine_run, str(self.prefix), *command], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def prepare_prefix(self):
        self.wine("--init")
        local = list((self.prefix / "drive_c" / "users").glob("*/AppData/Local"))
        check(len(local) == 1, f"the prefix has no single user's AppData\\Local: {local}")
        self.data_folder = local[0] / APP_DATA
        # A file in its place may be left by an earlier run of the endings.
        if self.data_folder.is_file():
            self.data_folder.unlink()
        shutil.rmtree(self.data_folder, ignore_errors=True)
        self.game_folder = self.data_folder / "game"
        # The system's handler of web and mail addresses is a program that records how it was
        # started: the stand-in game, which appends its arguments to a file in its working folder
        # (the launcher's, which ShellExecuteEx hands on).
        self.opener_folder = self.out / "opener"
        self.opener_folder.mkdir()
        opener = "Z:" + str(Path(self.args.demo_build) / GAME).replace("/", "\\")
        for scheme in ("http", "https", "mailto"):
            self.wine("reg", "add", f"HKLM\\Software\\Classes\\{scheme}\\shell\\open\\command", "/ve", "/d",
                      f"\"{opener}\" \"%1\"", "/f")
            self.wine("reg", "add", f"HKCU\\Software\\Classes\\{scheme}\\shell\\open\\command", "/ve", "/d",
                      f"\"{opener}\" \"%1\"", "/f")

    def opened_urls(self):
        runs = self.opener_folder / RUNS_FILE
        if not runs.exists():
            return []
        return [json.loads(line)["argv"][1:] for line in runs.read_text().splitlines() if line.strip()]

    # -- the launcher

    def start(self, hold=None):
        """Starts the launcher and loads its page; with `hold`, the runtime never completes that
        start-up step ("controller", "script") and nothing is loaded."""
        self.starts += 1
        name = f"launcher-{self.starts}"
        self.standin = StandIn(self.out / f"{name}.calls.jsonl")
        self.launcher = Launcher(self.args, self.out, name, self.standin, cwd=self.opener_folder,
                                 extra_env={"TIDEWELL_STANDIN_HOLD": hold} if hold else None)
        self.standin.accept()
        return None if hold else load_page(self.standin, Path(self.args.page))

    def windows_temp(self):
        shown = subprocess.run([self.args.wine_run, str(self.prefix), "cmd", "/c", "echo %TEMP%"], check=True,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return shown.stdout.decode().strip().rstrip("\\")

    def close_and_expect_zero(self, what):
        self.standin.command("close")
        status = self.launcher.wait_exit(30)
        check(status == 0, f"closing the window {what} ended the launcher with status {status}, not 0; "
                           f"stderr: {self.launcher.stderr_text()}")
        check_ui_thread(self.standin)

    # -- the game and the server

    def game_runs(self):
        runs = self.game_folder / RUNS_FILE
        if not runs.exists():
            return []
        return [json.loads(line) for line in runs.read_text().splitlines() if line.strip()]

    def expect_installed(self, version):
        record = self.game_folder / "installed_version.json"
        check(record.is_file() and record.read_text() == compact({"version": version}),
              f"installed_version.json holds {record.read_text() if record.is_file() else None!r}")
        build = Path(self.args.demo_build)
        for source in build.rglob("*"):
            if source.is_file() and source.name != RUNS_FILE:
                target = self.game_folder / source.relative_to(build)
                check(target.is_file() and target.read_bytes() == source.read_bytes(),
                      f"{target} does not match the build's {source.name}")

    def archive_size(self, access):
        request = urllib.request.Request(f"http://127.0.0.1:{SERVER_PORT}/client/download?platform=windows",
                                         headers={"authorization": f"Bearer {access}"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return len(reply.read())

    def download(self, page, access):
        """The updating screen's calls: subscribe, download and install, unsubscribe. Answers the
        outcome of download_and_install and every progress delivery."""
        handler, deliveries = page.store_handler()
        listener = page.call("plugin:event|listen",
                             {"event": DOWNLOAD_PROGRESS, "target": {"kind": "Any"}, "handler": handler})
        check(isinstance(listener, int), f"listen answered {listener!r}")
        outcome = page.answer(page.invoke("download_and_install", {"accessToken": access}), 120)
        check(page.call("plugin:event|unlisten", {"event": DOWNLOAD_PROGRESS, "eventId": listener}) is None,
              "unlisten did not answer null")
        for delivery in deliveries:
            check(delivery["event"] == DOWNLOAD_PROGRESS and delivery["id"] == listener,
                  f"a progress delivery reads {delivery}")
        return outcome, [delivery["payload"] for delivery in deliveries]

    # -- the rows

    def road(self):
        self.step("first start: no saved session; sign-in with Remember me")
        page = self.start()
        check(page.call("load_saved_session", {}) is None, "a fresh start found a saved session")
        tokens = page.call("login", {"username": ACCOUNT, "password": PASSWORD})
        check(list(tokens) == ["access", "refresh"] and all(tokens.values()), f"login answered {tokens!r}")
        check(page.call("save_saved_session", {"tokens": tokens}) is None, "save_saved_session did not answer null")
        session = self.data_folder / SESSION_FILE
        check(session.is_file(), f"Remember me wrote no {SESSION_FILE}")
        check(tokens["access"].encode() not in session.read_bytes() and
              tokens["refresh"].encode() not in session.read_bytes(), f"{SESSION_FILE} holds a token in the clear")

        self.step("the latest version, then the download with every progress event in order")
        status = page.call("check_update", {"accessToken": tokens["access"]})
        check(status == {"version": "1.0.0", "up_to_date": False}, f"check_update answered {status}")
        self.server.control({"faults": {"download": {"chunks": [8192], "delay_ms": 5}}})
        outcome, progress = self.download(page, tokens["access"])
        check(outcome == ("ok", None), f"download_and_install answered {outcome}")
        size = self.archive_size(tokens["access"])
        check(len(progress) >= 3, f"only {len(progress)} progress events for a {size}-byte archive")
        check(all(p["total"] == size for p in progress), f"a progress total is not the archive's {size} bytes")
        downloaded = [p["downloaded"] for p in progress]
        check(downloaded == sorted(set(downloaded)) and downloaded[-1] == size,
              f"the progress did not rise to {size} one event at a time: {downloaded}")
        self.expect_installed("1.0.0")

        self.step("Play: the game starts under Wine in the install folder with the hand-off file")
        check(page.call("launch_game", {"tokens": tokens}) is None, "launch_game did not answer null")
        runs = wait_for("the game to record its run", self.game_runs, 30)
        check(len(runs) == 1, f"Play started {len(runs)} games")
        windows_game = runs[0]["cwd"].rstrip("\\")
        check(windows_game.lower().endswith(f"\\appdata\\local\\{APP_DATA}\\game"),
              f"the game ran in {runs[0]['cwd']}")
        check([a.lower() for a in runs[0]["argv"]] == [f"{windows_game}\\{GAME}".lower()],
              f"the game's arguments were {runs[0]['argv']}")
        check(runs[0]["session"] == compact(tokens), f"the hand-off file held {runs[0]['session']!r}")
        self.close_and_expect_zero("on the ready screen")

        self.step("start again: the saved session (DPAPI) loads, the game is up to date; sign out forgets it")
        mark = self.server.mark()
        page = self.start()
        check(page.call("load_saved_session", {}) == tokens, "the saved session did not load as it was saved")
        status = page.call("check_update", {"accessToken": tokens["access"]})
        check(status == {"version": "1.0.0", "up_to_date": True}, f"check_update answered {status}")
        seen = [(e["method"], e["target"], e["status"]) for e in self.server.requests_since(mark)]
        check(seen == [("GET", "/client/latest", 200)], f"the restart sent {seen}")
        check(page.call("sign_out", {}) is None, "sign_out did not answer null")
        check(not session.exists(), f"Sign out left {SESSION_FILE}")
        check(page.call("load_saved_session", {}) is None, "the session is still remembered after sign-out")
        self.close_and_expect_zero("after signing out")
        self.expect_installed("1.0.0")

    def failures(self):
        page = self.start()
        self.step("a refused sign-in gives the server's text")
        error = page.error(page.invoke("login", {"username": ACCOUNT, "password": "not-the-password"}))
        check(error == BAD_CREDENTIALS, f"the refused sign-in reads {error!r}")
        check(not (self.data_folder / SESSION_FILE).exists(), "a refused sign-in wrote a session")

        self.step("a cut download gives the HTTP client's text and installs nothing")
        tokens = page.call("login", {"username": ACCOUNT, "password": PASSWORD})
        self.server.control({"faults": {"download": {"chunks": [8192], "delay_ms": 5, "cut_after": 40_000}}})
        outcome, progress = self.download(page, tokens["access"])
        check(outcome == ("error", CUT_DOWNLOAD), f"the cut download answered {outcome}")
        check(progress and progress[-1]["downloaded"] <= 40_000, f"the progress went past the cut: {progress[-1:]}")
        check(not (self.game_folder / "installed_version.json").exists(), "a cut download wrote a version record")
        self.close_and_expect_zero("after the failures")

    def runtime_rules(self):
        page = self.start()
        self.step("the web view offers no menu, no status bar, no zoom, no error page; tools in Debug builds")
        settings = self.standin.command("settings")["settings"]
        for name, value in [("AreDefaultContextMenusEnabled", False), ("IsStatusBarEnabled", False),
                            ("IsZoomControlEnabled", False), ("IsBuiltInErrorPageEnabled", False),
                            ("AreHostObjectsAllowed", False), ("AreDevToolsEnabled", True)]:
            check(settings[name] == value, f"{name} is {settings[name]}, expected {value}")
        self.step("navigations: the app's own stay, others are cancelled and web addresses handed on")
        cases = [
            (ENTRY_URI, False, None),
            ("https://example.com/news?a=1&b=2", True, "https://example.com/news?a=1&b=2"),
            ("mailto:help@example.com", True, "mailto:help@example.com"),
            ("file:///C:/windows/win.ini", True, None),
            ("app://localhost.example.com/index.html", True, None),
        ]
        expected_opened = []
        for uri, cancelled, opened in cases:
            outcome = self.standin.command("navigate", uri=uri, user_initiated=True)
            check(outcome["cancelled"] == cancelled, f"a navigation to {uri} was {outcome}")
            if opened:
                expected_opened.append([opened])
                wait_for(f"{opened} to be handed to the system", lambda: len(self.opened_urls()) >=
                         len(expected_opened), 30)
            check(self.opened_urls() == expected_opened, f"opened {self.opened_urls()}, expected {expected_opened}")

        self.step("new windows are refused; web addresses handed on")
        for uri, opened in [("https://example.com/help", "https://example.com/help"), ("javascript:alert(1)", None),
                            (APP_ORIGIN + "/index.html", None)]:
            outcome = self.standin.command("new_window", uri=uri)
            check(outcome == {"handled": True, "window_opened": False, "reply": outcome["reply"]},
                  f"a new window for {uri} was {outcome}")
            if opened:
                expected_opened.append([opened])
                wait_for(f"{opened} to be handed to the system", lambda: len(self.opened_urls()) >=
                         len(expected_opened), 30)
        check(self.opened_urls() == expected_opened, f"opened {self.opened_urls()}, expected {expected_opened}")

        self.step("a call from a document outside the app's origin, or not as a string, is dropped with no reply")
        scripts_before = len(self.standin.calls("ICoreWebView2.ExecuteScript"))
        foreign = [page.invoke("load_saved_session", {}, source=source)
                   for source in ("https://example.com/index.html", "app://localhost:8080/index.html")]
        # postMessage with an object instead of the bridge's string cannot carry the key.
        page.post({"cmd": "load_saved_session", "callback": 1, "error": 2, "payload": {}, "invokeKey": page.key})
        # A call of the app's own after them is answered; nothing came for the foreign ones.
        check(page.call("load_saved_session", {}) is None, "the app's own call was not answered")
        check(len(self.standin.calls("ICoreWebView2.ExecuteScript")) == scripts_before + 1,
              "a dropped call was answered")
        check(all(call.outcome is None for call in foreign), "a foreign call got a reply")
        self.close_and_expect_zero("after the runtime's rules")
        dropped = self.launcher.stderr_text()
        for source in ("https://example.com/index.html", "app://localhost:8080/index.html"):
            check(f"dropped a call message from \"{source}\", which is not the app's own origin" in dropped,
                  f"no diagnostic for the message from {source}: {dropped}")
        check("dropped a call message with the wrong invoke key" in dropped and "received (none)" in dropped,
              f"no diagnostic for the message that is not a string: {dropped}")

    def window_events(self):
        page = self.start()
        self.step("being activated again gives the web view the focus; losing the activation does not")
        for state, focused in [(WA_INACTIVE, False), (WA_ACTIVE, True), (WA_INACTIVE, False), (WA_CLICKACTIVE, True)]:
            mark = self.standin.last_record()
            self.standin.command("activate", state=state)
            reasons = [r["reason"] for r in self.standin.calls("ICoreWebView2Controller.MoveFocus", mark)]
            check(reasons == ([FOCUS_PROGRAMMATIC] if focused else []),
                  f"WM_ACTIVATE {state} moved the web view's focus {reasons}")

        self.step("moving the window tells the web view where its parent is")
        for x, y in [(40, 50), (300, 120)]:
            mark = self.standin.last_record()
            place = self.standin.command("move", x=x, y=y)
            check((place["x"], place["y"]) == (x, y), f"the window is at {place['x']}, {place['y']}, not {x}, {y}")
            check(self.standin.calls("ICoreWebView2Controller.NotifyParentWindowPositionChanged", mark),
                  f"moving the window to {x}, {y} did not notify the web view")

        self.step("the browser keys are taken from the engine; every other key reaches the page")
        for name, kind, key, control, alt, blocked in [
            ("F5", KEY_DOWN, VK_F5, False, False, True),
            ("Ctrl+R", KEY_DOWN, ord("R"), True, False, True),
            ("Alt+Left", SYSTEM_KEY_DOWN, VK_LEFT, False, True, True),
            ("Ctrl+F", KEY_DOWN, ord("F"), True, False, True),
            ("Ctrl+P", KEY_DOWN, ord("P"), True, False, True),
            ("Ctrl+0", KEY_DOWN, ord("0"), True, False, True),
            ("R", KEY_DOWN, ord("R"), False, False, False),
            ("Left", KEY_DOWN, VK_LEFT, False, False, False),
            ("Ctrl+A", KEY_DOWN, ord("A"), True, False, False),
            ("Enter", KEY_DOWN, VK_RETURN, False, False, False),
            ("F5 released", KEY_UP, VK_F5, False, False, False),
        ]:
            answer = self.standin.command("key", kind=kind, key=key, control=control, alt=alt)
            check(answer["handled"] == blocked, f"{name} was {'' if answer['handled'] else 'not '}taken from the page")

        self.step("a render process that ended or hangs brings the page back once; the bridge goes on")
        for kind, cause in [(RENDER_PROCESS_EXITED, "the page's render process ended"),
                            (RENDER_PROCESS_UNRESPONSIVE, "the page's render process stopped responding")]:
            mark = self.standin.last_record()
            self.standin.command("process_failed", kind=kind, times=2)
            navigate = self.standin.wait_call("ICoreWebView2.Navigate", f"the page to come back after: {cause}", mark)
            check(navigate["uri"] == ENTRY_URI, f"after {cause} the launcher navigated to {navigate['uri']!r}")
            loaded = self.standin.wait_call("runtime.navigation", "the entry document to commit again", mark)
            check(loaded["uri"] == ENTRY_URI and not loaded["cancelled"], f"after {cause} the runtime did {loaded}")
            check_served(self.standin, Path(self.args.page), "/index.html", DOCUMENT)
            check(page.call("load_saved_session", {}) is None, f"the page's call was not answered after {cause}")
            navigations = self.standin.calls("ICoreWebView2.Navigate", mark)
            check(len(navigations) == 1, f"one failure reported twice brought the page back {len(navigations)} times")
        self.close_and_expect_zero("after the page came back")
        said = self.launcher.stderr_text()
        for cause in ("the page's render process ended", "the page's render process stopped responding"):
            check(f"the page's process failed ({cause}); loading the page again" in said,
                  f"no line for: {cause}: {said}")

    def endings(self):
        self.step("the browser process ended: status 101 and one line naming its exit code")
        for code, text in [(5, "5"), (0xC0000005 - (1 << 32), "0xC0000005")]:
            self.start()
            self.standin.send("process_failed", kind=BROWSER_PROCESS_EXITED, exit_code=code)
            status = self.launcher.wait_exit(30)
            said = self.launcher.stderr_text()
            expected = f"{FATAL_START_TEXT}the WebView2 browser process ended with exit code {text}\n"
            check((status, said) == (101, expected), f"the browser's exit with {text} ended the launcher with "
                                                     f"status {status} and stderr {said!r}")

        self.step("closing the window while the web view is being made ends the launcher at once with 0")
        for stage in ("controller", "script"):
            self.start(hold=stage)
            self.standin.wait_call("runtime.held", f"the launcher to wait for its {stage}")
            self.standin.command("close")
            status = self.launcher.wait_exit(30)
            check((status, self.launcher.stderr_text()) == (0, ""),
                  f"closing while waiting for the {stage} ended with {status}: {self.launcher.stderr_text()!r}")

        self.step("the data folder's name taken by a file: the profile goes to the temporary folder")
        shutil.rmtree(self.data_folder, ignore_errors=True)
        self.data_folder.write_bytes(b"")
        page = self.start()
        created = self.standin.calls("WebView2Loader.CreateCoreWebView2EnvironmentWithOptions")
        profile = f"{self.windows_temp()}\\{APP_DATA}\\WebView2"
        check([c["user_data_folder"].lower() for c in created] == [profile.lower()],
              f"the web view's profiles were {[c['user_data_folder'] for c in created]}, expected {profile}")
        self.step("the commands that need the data folder answer the system's text; loading finds no session")
        check(page.call("load_saved_session", {}) is None, "a session was loaded from a data folder that is a file")
        for cmd, payload in [("save_saved_session", {"tokens": {"access": "a", "refresh": "r"}}), ("sign_out", {})]:
            error = page.error(page.invoke(cmd, payload))
            check(isinstance(error, str) and error.endswith(" (os error 183)") and len(error) > len(" (os error 183)"),
                  f"{cmd} answered {error!r}, not the system's text for a name already taken")
        self.close_and_expect_zero("with the profile in the temporary folder")
        check("the web view's profile could not be kept in" in self.launcher.stderr_text(),
              f"no line on the profile's move: {self.launcher.stderr_text()!r}")
        self.data_folder.unlink()

    # -- the whole

    def run(self, rows):
        self.prepare_prefix()
        self.server = DevServer(Path(self.args.devserver), Path(self.args.demo_build), self.out / "devserver.log",
                                None).start()
        getattr(self, rows)()
        self.step(f"{rows}: passed")

    def stop(self):
        if self.launcher:
            self.launcher.kill()
        if self.server:
            self.server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rows", choices=["road", "failures", "runtime_rules", "window_events", "endings"])
    for name in ("wine-run", "prefix", "launcher", "page", "devserver", "demo-build", "out"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    for name in ("wine_run", "prefix", "launcher", "page", "devserver", "demo_build", "out"):
        setattr(args, name, str(Path(getattr(args, name)).resolve()))
    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    road = Road(args)
    try:
        road.run(args.rows)
        return 0
    except WalkFailure as failure:
        print(f"standin: FAILED: {failure}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        road.stop()
    print(f"standin: the records of the launcher's calls are in {out}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
