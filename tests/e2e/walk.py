#!/usr/bin/python3
"""The launcher's whole road in its real window, as a player walks it.

Starts the stand-in launcher server on 127.0.0.1:8080 (the launcher's built-in address) and the
real `tidewell-launcher` on a private Xvfb display, types and clicks in the window, and reads the
page back through the accessibility tree. It checks what the player sees, the server's request
log, the files on disk and the processes, and saves a screenshot of each screen.

    walk.py --launcher PATH --devserver PATH --demo-build DIR --out DIR [--screenshots DIR]
"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    SCREEN_HEIGHT,
    SCREEN_WIDTH,
    WINDOW_HEIGHT,
    WINDOW_WIDTH,
    Desktop,
    DevServer,
    Launcher,
    WalkFailure,
    check,
    header,
    process_info,
    wait_for,
)

ACCOUNT = "player"
PASSWORD = "ember"
WRONG_PASSWORD = "not-the-password"
CHECKING = "Checking for updates..."
BAD_CREDENTIALS = "server returned 401 Unauthorized: bad credentials"
# What the launcher's HTTP client says when the connection ends before the declared body length.
CUT_DOWNLOAD = "error reading a body from connection"
GAME = "Mistvale.exe"
RUNS_FILE = "standin-runs.jsonl"
# The stand-in game stays alive this long after it wrote its run, so that the walk sees it running.
GAME_LINGER_MS = 1500


def running_games(executable: Path):
    """Processes running the installed game, wherever they hang in the process tree."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            info = process_info(int(entry.name))
            if info and info[2] and Path(info[2]) == executable.resolve() and info[1] != "Z":
                found.append(info)
    return found


def ready_subtitle(version):
    return f"Emberhold \u00b7 Up to date \u00b7 {version}"


class Walk:
    def __init__(self, args, root: Path):
        self.args = args
        self.out = Path(args.out)
        self.desktop = Desktop(root)
        self.server = None
        self.launcher = None
        self.screens = {}
        self.pixels = {}
        self.run_count = 0

    # -- plumbing

    def step(self, text):
        print(f"e2e: {text}", flush=True)

    def start_launcher(self, **options):
        self.run_count += 1
        self.launcher = Launcher(Path(self.args.launcher), self.desktop, self.out, f"launcher-{self.run_count}")
        extra = {"MISTVALE_STANDIN_LINGER_MS": str(GAME_LINGER_MS)}
        return self.launcher.start(extra_env=extra, **options)

    def shoot(self, name, after=None, settled=True):
        """Saves the window once it shows the screen just read. The accessible tree runs ahead of
        the painting, so this waits for the pixels to differ from `after` (the previous screen's
        shot) and, when `settled`, to stay the same over three grabs in a row."""
        grabs = []

        def painted():
            grabs.append(self.launcher.pixels())
            del grabs[:-3]
            if len(set(grabs[-1])) <= 4:  # a window not painted yet is one flat colour
                return False
            if after is not None and grabs[-1] == self.pixels[after]:
                return False
            return not settled or (len(grabs) == 3 and grabs[0] == grabs[1] == grabs[2])

        wait_for(f"the window to paint the {name} screen", painted, 15)
        self.pixels[name] = grabs[-1]
        self.screens[name] = self.launcher.screenshot(self.out / f"{name}.png")

    def close_and_expect_zero(self, what):
        self.launcher.close_window()
        status = self.launcher.wait_exit(15)
        check(status == 0, f"closing the window {what} ended the launcher with status {status}, not 0")

    def server_settings(self, **update):
        self.server.control(update)

    def slow_download(self, delay_ms=25, **extra):
        """Spreads the build archive over many small writes, so that progress can be watched."""
        fault = {"chunks": [8192], "delay_ms": delay_ms}
        fault.update(extra)
        self.server_settings(faults={"download": fault})

    def game_runs(self):
        runs = self.desktop.game_folder / RUNS_FILE
        if not runs.exists():
            return []
        return [json.loads(line) for line in runs.read_text().splitlines() if line.strip()]

    def bearer_tokens(self, entries):
        found = set()
        for entry in entries:
            value = header(entry, "authorization")
            if value is not None:
                check(value.startswith("Bearer "), f"authorization header without Bearer: {value!r}")
                found.add(value[len("Bearer "):])
        return found

    def field(self, role, caption):
        return self.launcher.page().one(role, caption)

    def fill(self, role, caption, text, click=False):
        """Types `text` into a field as a player would, each step waiting for the page to show it:
        the field focused (clicked first when `click`), emptied, then holding the text."""
        if click:
            self.launcher.click(self.field(role, caption))
        wait_for(f"{caption!r} to take the focus", lambda: self.field(role, caption).focused, 10)
        if self.field(role, caption).text:
            self.launcher.key("ctrl+a", "BackSpace")
            wait_for(f"{caption!r} to be emptied", lambda: self.field(role, caption).text == "", 10)
        self.launcher.type(text)
        wait_for(f"{caption!r} to hold what was typed", lambda: len(self.field(role, caption).text) == len(text), 10)

    def sign_in_by_keyboard(self, password):
        """The user name field has the focus; Tab leads to the password; Enter submits."""
        self.fill("entry", "Username or email", ACCOUNT)
        self.launcher.key("Tab")
        self.fill("password text", "Password", password)
        self.launcher.key("Return")

    def expect_requests(self, entries, expected, what):
        seen = [(entry["method"], entry["target"], entry["status"]) for entry in entries]
        check(seen == expected, f"{what}: the server saw {seen}, expected {expected}")

    # -- the walk

    def run(self):
        self.desktop.start()
        self.server = DevServer(Path(self.args.devserver), self.demo_build_v1, self.out / "devserver.log",
                                self.desktop.env).start()
        self.first_start()
        self.wrong_password()
        tokens = self.sign_in_with_remember_me()
        self.play_twice(tokens)
        self.restart_with_remembered_session(tokens)
        self.new_version_is_downloaded()
        self.cut_download_returns_to_sign_in()
        self.sign_out_forgets_the_session()
        self.close_during_download()
        self.step("the whole road passed")

    def prepare_builds(self):
        """Version 1.0.0 is the demo build; 1.1.0 adds a file, so that its installation shows."""
        demo = Path(self.args.demo_build)
        check((demo / GAME).is_file(), f"the demo build lacks {GAME}: {demo}")
        self.demo_build_v1 = demo
        self.demo_build_v2 = self.desktop.root / "build-1.1.0"
        shutil.copytree(demo, self.demo_build_v2)
        (self.demo_build_v2 / "data" / "patch-notes.txt").write_text("1.1.0: the harbour lights are lit\n")

    def first_start(self):
        self.step("first start: loading screen, then the sign-in form with the user name focused")
        # The first command reads the data folder; holding that first file access for a few
        # seconds keeps the loading screen, otherwise gone within milliseconds, on display.
        data_folder = self.desktop.data_folder
        self.start_launcher(slow_paths=[data_folder, data_folder / "launcher_session.json"], slow_seconds=4)

        x, y, width, height = self.launcher.geometry()
        check((width, height) == (WINDOW_WIDTH, WINDOW_HEIGHT),
              f"the window is {width}x{height}, not {WINDOW_WIDTH}x{WINDOW_HEIGHT}")
        centred = ((SCREEN_WIDTH - WINDOW_WIDTH) // 2, (SCREEN_HEIGHT - WINDOW_HEIGHT) // 2)
        check(abs(x - centred[0]) <= 1 and abs(y - centred[1]) <= 1, f"the window is at {x},{y}, not centred")

        page = self.launcher.wait_screen("loading", 20, what=f"the loading screen with {CHECKING!r}")
        check(page.heading == "Tidewell", f"the loading screen's heading is {page.heading!r}")
        check(page.paragraphs == [CHECKING], f"the loading screen shows {page.paragraphs}")
        # No screenshot here: the held thread is the one that paints the window. The checking
        # screen, which looks the same, is shot after sign-in.

        page = self.launcher.wait_screen("login", 20, condition=lambda p: p.find("entry", "Username or email").focused,
                                         what="the sign-in form with the user name focused")
        self.expect_fresh_form(page)
        check(self.server.requests() == [], "the first start sent requests before anyone signed in")
        # The window catches up on painting after the hold; the sign-in form is shot on a later,
        # unhindered start.

    def expect_fresh_form(self, page, error=None):
        check(page.heading == "Tidewell", f"the sign-in heading is {page.heading!r}")
        check(page.subtitle == "Sign in to play", f"the sign-in subtitle is {page.subtitle!r}")
        username = page.one("entry", "Username or email")
        password = page.one("password text", "Password")
        remember = page.one("check box", "Remember me")
        button = page.one("push button", "Sign In")
        check(username.focused, "the user name field does not have the focus")
        check(username.text == "", f"the user name field holds {username.text!r}")
        check(password.text == "", "the password field is not empty")
        check(remember.checked, "Remember me is not ticked")
        check(button.enabled and username.enabled and password.enabled and remember.enabled,
              "a control of a fresh sign-in form is disabled")
        check(page.error == error, f"the sign-in form shows the error {page.error!r}, expected {error!r}")

    def wrong_password(self):
        self.step("a wrong password: the server's 401 text under the form, fields kept")
        mark = self.server.mark()
        self.sign_in_by_keyboard(WRONG_PASSWORD)
        page = self.launcher.wait_screen("login", 20, condition=lambda p: p.error is not None and
                                         p.find("push button", "Sign In") is not None, what="the sign-in error")
        check(page.error == BAD_CREDENTIALS, f"the sign-in error reads {page.error!r}")
        check(page.one("entry", "Username or email").text == ACCOUNT, "the user name was not kept")
        check(len(page.one("password text", "Password").text) == len(WRONG_PASSWORD), "the password was not kept")
        check(page.one("check box", "Remember me").checked, "Remember me was not kept")
        check(page.one("push button", "Sign In").enabled, "Sign In stays disabled after the failure")
        entries = self.server.requests_since(mark)
        self.expect_requests(entries, [("POST", "/auth/login", 401)], "a wrong password")
        check(entries[0]["body"] == json.dumps({"password": WRONG_PASSWORD, "usernameOrEmail": ACCOUNT},
                                               separators=(",", ":")),
              f"the sign-in body was {entries[0]['body']!r}")
        check(not (self.desktop.data_folder / "launcher_session.json").exists(),
              "a failed sign-in wrote launcher_session.json")
        self.shoot("sign-in-error")

    def sign_in_with_remember_me(self):
        self.step("sign-in with Remember me: the exact request, checking, the download with progress, ready")
        mark = self.server.mark()
        # Slow answers, each once, keep the busy form and the checking screen on display.
        self.server_settings(faults={"login": {"head_delay_ms": 1500, "times": 1},
                                     "latest": {"head_delay_ms": 1500, "times": 1}})
        self.slow_download()
        self.fill("password text", "Password", PASSWORD, click=True)
        self.launcher.click(self.launcher.page().one("push button", "Sign In"))

        page = self.launcher.wait_screen("login", 10, condition=lambda p: p.find("push button", "Signing in..."),
                                         what="the busy sign-in form")
        check(not page.one("entry", "Username or email").enabled, "the user name field is enabled while busy")
        check(not page.one("password text", "Password").enabled, "the password field is enabled while busy")
        check(not page.one("check box", "Remember me").enabled, "Remember me is enabled while busy")
        check(not page.one("push button", "Signing in...").enabled, "the button is enabled while busy")
        check(page.error is None, f"the old error stays while signing in: {page.error!r}")

        page = self.launcher.wait_screen("loading", 20, what="the checking screen")
        check(page.paragraphs == [CHECKING], f"the checking screen shows {page.paragraphs}")
        self.shoot("checking", after="sign-in-error")

        sign_in = self.server.requests_since(mark)[0]
        expected_body = json.dumps({"password": PASSWORD, "usernameOrEmail": ACCOUNT}, separators=(",", ":"))
        check((sign_in["method"], sign_in["target"], sign_in["version"]) == ("POST", "/auth/login", "HTTP/1.1"),
              f"the sign-in request line was {sign_in['method']} {sign_in['target']} {sign_in['version']}")
        check(sign_in["body"] == expected_body, f"the sign-in body was {sign_in['body']!r}")
        headers = sorted((name.lower(), value) for name, value in sign_in["headers"])
        expected_headers = sorted([("host", "127.0.0.1:8080"), ("accept", "*/*"),
                                   ("content-type", "application/json"),
                                   ("content-length", str(len(expected_body)))])
        check(headers == expected_headers, f"the sign-in headers were {headers}, expected {expected_headers}")
        check(sign_in["status"] == 200, f"the sign-in was answered {sign_in['status']}")

        session_file = self.desktop.data_folder / "launcher_session.json"
        wait_for("launcher_session.json to be written", session_file.exists, 10)

        progress = self.watch_download()
        check(len(set(progress)) >= 3 and progress == sorted(progress),
              f"the progress bar did not move forward through several values: {progress}")

        page = self.launcher.wait_screen("ready", 30, what="the ready screen")
        check(page.subtitle == ready_subtitle("1.0.0"), f"the ready screen reads {page.subtitle!r}")
        check(page.error is None, f"the ready screen shows the error {page.error!r}")
        check(page.one("push button", "Play").enabled and page.one("push button", "Sign out").enabled,
              "a button of the ready screen is disabled")
        self.shoot("ready", after="updating")

        entries = self.server.requests_since(mark)
        self.expect_requests(entries, [("POST", "/auth/login", 200), ("GET", "/client/latest", 200),
                                       ("GET", "/client/latest", 200),
                                       ("GET", "/client/download?platform=windows", 200)], "the first sign-in")
        tokens = self.bearer_tokens(entries)
        check(len(tokens) == 1, f"the requests after sign-in carried {len(tokens)} different access tokens")
        access = tokens.pop()
        check(access.encode() not in session_file.read_bytes(),
              "launcher_session.json holds the access token in the clear")
        self.expect_installed("1.0.0", self.demo_build_v1)
        leftovers = list(self.desktop.root.rglob("mistvale-update.zip"))
        check(leftovers == [], f"the downloaded archive was not deleted: {leftovers}")
        self.server_settings(faults={"download": None})
        return access

    def watch_download(self):
        """Reads the progress bar until the download ends; answers the percentages seen."""
        page = self.launcher.wait_screen("updating", 20, what="the updating screen")
        check(page.subtitle == "Downloading update...", f"the updating screen reads {page.subtitle!r}")
        seen = []
        shot = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            page = self.launcher.page()
            if page.screen != "updating":
                break
            bar = page.of_role("progress bar")[0]
            # Until the first progress event the bar is indeterminate ("Please wait...") and its
            # accessible value means nothing. The accessibility tree may also hand out the bar's
            # value a moment behind the label beside it (the indeterminate bar's old value with the
            # first percentage already shown), so a value counts only once the label agrees.
            shown = re.search(r"\((\d+)%\)$", page.paragraphs[1]) if len(page.paragraphs) > 1 else None
            determinate = shown is not None
            agrees = determinate and bar.value is not None and abs(bar.value - int(shown.group(1))) <= 1
            if agrees and (not seen or seen[-1] != bar.value):
                seen.append(bar.value)
            if not shot and determinate and len(seen) >= 3 and bar.value is not None and 10 <= bar.value <= 90:
                self.shoot("updating", after="checking", settled=False)
                shot = True
            time.sleep(0.05)
        check(shot, f"no screenshot of the progress bar half-way; values seen: {seen}")
        return seen

    def expect_installed(self, version, build):
        game = self.desktop.game_folder
        record = (game / "installed_version.json").read_text()
        check(record == json.dumps({"version": version}, separators=(",", ":")),
              f"installed_version.json holds {record!r}")
        for source in build.rglob("*"):
            if source.is_file():
                target = game / source.relative_to(build)
                check(target.is_file() and target.read_bytes() == source.read_bytes(),
                      f"{target} does not match the build's {source.name}")
        check(os.access(game / GAME, os.X_OK), f"{GAME} was not installed executable")

    def play_twice(self, access):
        self.step("Play: the game runs in the install folder with its path as its only argument; Play again")
        game = self.desktop.game_folder
        executable = game / GAME
        for press in (1, 2):
            page = self.launcher.wait_screen("ready", 10, condition=lambda p: p.find("push button", "Play"))
            self.launcher.click(page.one("push button", "Play"))
            runs = wait_for(f"game run {press} to be recorded", lambda: len(self.game_runs()) >= press and
                            self.game_runs(), 15)
            check(len(runs) == press, f"pressing Play {press} time(s) started {len(runs)} games")
            run = runs[-1]
            check(Path(run["cwd"]).resolve() == game.resolve(), f"the game ran in {run['cwd']}, not {game}")
            check(run["argv"] == [str(executable)], f"the game's arguments were {run['argv']}")
            session = run["session"]
            check(session is not None, "the game found no session.json")
            tokens = json.loads(session)
            check(list(tokens) == ["access", "refresh"] and tokens["access"] == access and tokens["refresh"],
                  f"session.json held {session!r}")
            check(session == json.dumps(tokens, separators=(",", ":")), f"session.json is not compact: {session!r}")

            running = wait_for("the game process to run", lambda: [p for p in running_games(executable)
                                                                     if p[0] == run["pid"]], 10)
            check(running[0][3] and Path(running[0][3]).resolve() == game.resolve(),
                  f"the running game's working folder is {running[0][3]}, not the install folder")
            page = self.launcher.wait_screen("ready", 10, condition=lambda p: p.find("push button", "Play") and
                                             p.one("push button", "Play").enabled,
                                             what="Play to be offered again")
            check(page.error is None, f"Play showed the error {page.error!r}")
            check(self.launcher.process.poll() is None, "the launcher closed after Play")
        check(runs[0]["pid"] != runs[1]["pid"], "Play again did not start a second game")
        # Once the games end, nothing of them is left behind: no game process, no zombie child.
        wait_for("both games to end", lambda: not running_games(executable), 20)
        zombies = [child for child in self.launcher.children() if child[1] == "Z"]
        check(zombies == [], f"the launcher leaves zombie children: {zombies}")
        self.close_and_expect_zero("on the ready screen")

    def restart_with_remembered_session(self, access):
        self.step("restart: the remembered session skips sign-in and reaches ready without downloading")
        mark = self.server.mark()
        self.start_launcher()
        screens = []

        def reached_ready():
            page = self.launcher.page()
            screens.append(page.screen)
            return page if page.screen == "ready" else None

        page = wait_for("the ready screen after a restart", reached_ready, 30)
        check("login" not in screens, f"the restart showed the sign-in form: {screens}")
        check(page.subtitle == ready_subtitle("1.0.0"), f"the ready screen reads {page.subtitle!r}")
        entries = self.server.requests_since(mark)
        self.expect_requests(entries, [("GET", "/client/latest", 200)], "a restart with a remembered session")
        check(self.bearer_tokens(entries) == {access}, "the restart did not use the remembered access token")
        self.close_and_expect_zero("after a restart")

    def new_version_is_downloaded(self):
        self.step("a new version on the server: the next start downloads it")
        self.server_settings(version="1.1.0", build_dir=str(self.demo_build_v2))
        self.slow_download()
        mark = self.server.mark()
        self.start_launcher()
        progress = self.watch_download_quietly()
        check(progress, "no progress was shown for the new version")
        page = self.launcher.wait_screen("ready", 30)
        check(page.subtitle == ready_subtitle("1.1.0"), f"the ready screen reads {page.subtitle!r}")
        self.expect_requests(self.server.requests_since(mark),
                             [("GET", "/client/latest", 200), ("GET", "/client/latest", 200),
                              ("GET", "/client/download?platform=windows", 200)], "the update to 1.1.0")
        self.expect_installed("1.1.0", self.demo_build_v2)
        self.close_and_expect_zero("after the update")

    def watch_download_quietly(self):
        self.launcher.wait_screen("updating", 20)
        seen = []
        while True:
            page = self.launcher.page()
            if page.screen != "updating":
                return seen
            value = page.of_role("progress bar")[0].value
            if value is not None:
                seen.append(value)
            time.sleep(0.05)

    def cut_download_returns_to_sign_in(self):
        self.step("a cut download returns to the sign-in form with the error text")
        self.server_settings(version="1.2.0")
        self.slow_download(cut_after=40_000)
        mark = self.server.mark()
        self.start_launcher()
        page = self.launcher.wait_screen("login", 40, condition=lambda p: p.error is not None,
                                         what="the sign-in form with the download's error")
        check(page.error == CUT_DOWNLOAD, f"the cut download shows {page.error!r}")
        username = page.one("entry", "Username or email")
        check(username.text == "" and page.one("password text", "Password").text == "",
              "the sign-in form after a failed download is not empty")
        check(page.one("check box", "Remember me").checked, "Remember me is not ticked after a failed download")
        wait_for("the user name field to take the focus",
                 lambda: self.launcher.page().one("entry", "Username or email").focused, 10)
        self.shoot("download-error")
        self.expect_requests(self.server.requests_since(mark),
                             [("GET", "/client/latest", 200), ("GET", "/client/latest", 200),
                              ("GET", "/client/download?platform=windows", 200)], "the cut download")
        self.expect_installed("1.1.0", self.demo_build_v2)

        # Signing in again, with the server mended, installs 1.2.0.
        self.server_settings(faults={"download": None})
        self.sign_in_by_keyboard(PASSWORD)
        page = self.launcher.wait_screen("ready", 40, what="the ready screen after signing in again")
        check(page.subtitle == ready_subtitle("1.2.0"), f"the ready screen reads {page.subtitle!r}")
        check(page.error is None, f"the error stayed after a new sign-in: {page.error!r}")
        self.expect_installed("1.2.0", self.demo_build_v2)

    def sign_out_forgets_the_session(self):
        self.step("Sign out: back to the sign-in form; the next start asks for sign-in; the game stays")
        session_file = self.desktop.data_folder / "launcher_session.json"
        check(session_file.exists(), "the second sign-in with Remember me wrote no launcher_session.json")
        mark = self.server.mark()
        page = self.launcher.page()
        self.launcher.click(page.one("push button", "Sign out"))
        page = self.launcher.wait_screen("login", 10, what="the sign-in form after Sign out")
        wait_for("the user name field to take the focus",
                 lambda: self.launcher.page().one("entry", "Username or email").focused, 10)
        self.expect_fresh_form(self.launcher.page())
        check(not session_file.exists(), "Sign out left launcher_session.json in place")
        check(self.server.requests_since(mark) == [], "Sign out sent a request")
        self.close_and_expect_zero("on the sign-in form")

        mark = self.server.mark()
        self.start_launcher()
        page = self.launcher.wait_screen("login", 20, condition=lambda p: p.find("entry", "Username or email").focused,
                                         what="the sign-in form on the start after Sign out")
        self.expect_fresh_form(page)
        self.shoot("sign-in", after="checking")
        check(self.server.requests_since(mark) == [], "the start after Sign out sent requests")
        self.expect_installed("1.2.0", self.demo_build_v2)

    def close_during_download(self):
        self.step("closing the window during a download ends the launcher with status 0")
        self.server_settings(version="1.3.0")
        self.slow_download(delay_ms=200)
        self.sign_in_by_keyboard(PASSWORD)
        wait_for("the download to be under way", lambda: (self.launcher.page().screen == "updating" and
                                                          (self.launcher.page().of_role("progress bar")[0].value
                                                           or 0) > 0), 30)
        self.close_and_expect_zero("during a download")
        self.server_settings(faults={"download": None})
        self.expect_installed("1.2.0", self.demo_build_v2)

    def stop(self):
        if self.launcher:
            self.launcher.kill()
        if self.server:
            self.server.stop()
        self.desktop.stop()


DOC_SCREENS = [("checking", "1-checking.png"), ("sign-in", "2-sign-in.png"), ("sign-in-error", "3-sign-in-error.png"),
               ("updating", "4-updating.png"), ("ready", "5-ready.png")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--demo-build", required=True)
    parser.add_argument("--out", required=True, help="folder for screenshots and logs (emptied first)")
    parser.add_argument("--screenshots", help="also copy the README's five screenshots here")
    parser.add_argument("--keep", action="store_true", help="keep the temporary home folder")
    args = parser.parse_args()
    for name in ("launcher", "devserver", "demo_build", "out"):
        setattr(args, name, str(Path(getattr(args, name)).resolve()))

    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    root = Path(tempfile.mkdtemp(prefix="tidewell-e2e-"))
    walk = Walk(args, root)
    failed = True
    try:
        walk.prepare_builds()
        walk.run()
        failed = False
    except WalkFailure as failure:
        print(f"e2e: FAILED: {failure}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        if failed and walk.launcher and walk.launcher.window and walk.launcher.process.poll() is None:
            try:
                walk.launcher.screenshot(out / "failure.png")
                print(f"e2e: the window at the failure: {out / 'failure.png'}", file=sys.stderr)
            except Exception:
                pass
        walk.stop()
        if failed or args.keep:
            print(f"e2e: the launcher's home folder is kept in {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if failed:
        return 1
    print(f"e2e: screenshots in {out}")
    if args.screenshots:
        target = Path(args.screenshots)
        target.mkdir(parents=True, exist_ok=True)
        for screen, name in DOC_SCREENS:
            shutil.copyfile(walk.screens[screen], target / name)
        print(f"e2e: README screenshots copied to {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
