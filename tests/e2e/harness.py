"""What the end-to-end walk stands on: a private X display and session bus, the stand-in launcher
server, the launcher process, and a reader of the launcher's page through the accessibility tree.

The launcher is driven only from outside, as a player would: keyboard and pointer events through
the X server (xdotool), the window's close request (WM_DELETE_WINDOW, what a window manager's close
button sends), and what the page shows read back over AT-SPI, which WebKitGTK serves for the page
when an accessibility bus runs. Every wait polls a state with a time-out; nothing sleeps to
synchronise.
"""

import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

POLL_SECONDS = 0.05
SERVER_PORT = 8080
WINDOW_TITLE = "Tidewell Launcher"
WINDOW_WIDTH = 420
WINDOW_HEIGHT = 620
SCREEN_WIDTH = 1280
SCREEN_HEIGHT = 800
APP_IDENTIFIER = "com.fernhollow.mistvalelauncher"


class WalkFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise WalkFailure(message)


def wait_for(what, probe, timeout=20.0):
    """Polls `probe` until it answers something truthy and returns that; fails naming `what` and
    the last answer when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
        except WalkFailure:
            raise
        except Exception as error:  # a state that is still being built can fail to read
            last = f"<{type(error).__name__}: {error}>"
            result = None
        else:
            result = last
        if result:
            return result
        if time.monotonic() >= deadline:
            raise WalkFailure(f"timed out after {timeout:.0f} s waiting for {what}; last seen: {last!r}")
        time.sleep(POLL_SECONDS)


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(1.0)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def read_first_line(stream, timeout, what):
    """Reads one line from a child's pipe within `timeout` seconds."""
    import selectors

    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    try:
        if not selector.select(timeout):
            raise WalkFailure(f"timed out after {timeout:.0f} s waiting for {what}")
        return stream.readline()
    finally:
        selector.close()


# ---------------------------------------------------------------------------------------------
# The private desktop: a virtual X display, a session bus and, through it, the accessibility bus.


class Desktop:
    def __init__(self, root: Path):
        self.root = root
        self.processes = []
        self.env = {}

    def start(self):
        home = self.root / "home"
        runtime = self.root / "runtime"
        tmp = self.root / "tmp"
        for folder in (home, runtime, tmp, home / ".local/share", home / ".config", home / ".cache"):
            folder.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        # A blinking caret in a focused field would keep a screen from ever looking settled.
        gtk_config = home / ".config/gtk-3.0"
        gtk_config.mkdir(parents=True, exist_ok=True)
        (gtk_config / "settings.ini").write_text("[Settings]\ngtk-cursor-blink=false\n")
        env = {
            key: value
            for key, value in os.environ.items()
            if not key.startswith(("XDG_", "DBUS_", "WAYLAND_", "GTK_", "GDK_", "AT_SPI", "NO_AT_BRIDGE"))
            and key not in ("DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "HOME", "TMPDIR")
        }
        env.update(
            HOME=str(home),
            XDG_DATA_HOME=str(home / ".local/share"),
            XDG_CONFIG_HOME=str(home / ".config"),
            XDG_CACHE_HOME=str(home / ".cache"),
            XDG_STATE_HOME=str(home / ".local/state"),
            XDG_RUNTIME_DIR=str(runtime),
            TMPDIR=str(tmp),
            LANG="C.UTF-8",
            GDK_BACKEND="x11",
        )
        self.env = env

        # Xvfb picks a free display number itself and reports it, so parallel runs never collide.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        self.processes.append(xvfb)
        with os.fdopen(read_end) as reader:
            number = read_first_line(reader, 20, "Xvfb to report its display").strip()
        check(number.isdigit(), f"Xvfb did not start (it printed {number!r})")
        env["DISPLAY"] = f":{number}"

        # A session bus of our own; the accessibility bus is started from it on first use.
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        self.processes.append(bus)
        address = read_first_line(bus.stdout, 20, "the session bus to report its address").strip()
        check(address.startswith("unix:"), f"dbus-daemon did not start (it printed {address!r})")
        env["DBUS_SESSION_BUS_ADDRESS"] = address

        # The AT-SPI client in this process must talk to the same buses as the launcher.
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"):
            os.environ[key] = env[key]
        os.environ.pop("WAYLAND_DISPLAY", None)
        os.environ.pop("NO_AT_BRIDGE", None)
        return self

    @property
    def data_folder(self) -> Path:
        return Path(self.env["XDG_DATA_HOME"]) / APP_IDENTIFIER

    @property
    def game_folder(self) -> Path:
        return self.data_folder / "game"

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


# ---------------------------------------------------------------------------------------------
# The stand-in launcher server.


class DevServer:
    def __init__(self, binary: Path, build_dir: Path, log: Path, env):
        self.binary = binary
        self.build_dir = build_dir
        self.log = log
        self.env = env
        self.process = None

    def start(self):
        check(not port_in_use(SERVER_PORT),
              f"port {SERVER_PORT} on 127.0.0.1 is in use; the launcher's built-in server address needs it")
        self.log.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [str(self.binary), "--port", str(SERVER_PORT), "--build", str(self.build_dir), "--log", str(self.log),
             "--enable-control"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )
        line = read_first_line(self.process.stdout, 20, "the stand-in server to listen")
        check(line.strip() == f"listening on 127.0.0.1:{SERVER_PORT}", f"the stand-in server did not start: {line!r}")
        return self

    def control(self, update):
        request = urllib.request.Request(
            f"http://127.0.0.1:{SERVER_PORT}/__control", data=json.dumps(update).encode(), method="POST",
            headers={"content-type": "application/json"},
        )
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def requests(self):
        """Every request the server logged, oldest first (control requests are not logged)."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def requests_since(self, mark):
        return [entry for entry in self.requests() if entry["seq"] > mark]

    def mark(self):
        entries = self.requests()
        return entries[-1]["seq"] if entries else 0

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def header(entry, name):
    values = [value for key, value in entry["headers"] if key.lower() == name]
    return values[0] if len(values) == 1 else None


# ---------------------------------------------------------------------------------------------
# Closing a window the way a window manager's close button does: a WM_DELETE_WINDOW message.


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_window_close(display_name: str, window: int):
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(display_name.encode())
    check(display, f"cannot open the X display {display_name}")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        check(xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)), "XSendEvent failed")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


# ---------------------------------------------------------------------------------------------
# The page as the accessibility tree shows it.

_atspi = None


def atspi():
    global _atspi
    if _atspi is None:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi

        Atspi.init()
        # Calls wait for a launcher whose main thread is held (see Launcher.start) instead of
        # failing after the library's default 0.8 s.
        Atspi.set_timeout(10_000, 15_000)
        _atspi = Atspi
    return _atspi


@dataclass
class Node:
    role: str
    name: str
    text: str
    states: frozenset
    value: float | None
    ref: object = field(repr=False, compare=False)

    @property
    def enabled(self):
        return "enabled" in self.states and "sensitive" in self.states

    @property
    def focused(self):
        return "focused" in self.states

    @property
    def checked(self):
        return "checked" in self.states


@dataclass
class Page:
    """One reading of the page: its nodes in document order, and what screen they make."""

    nodes: list

    def of_role(self, role):
        return [node for node in self.nodes if node.role == role]

    @staticmethod
    def _named(node, name):
        # A field's accessible name is its label's whole text, which includes what the field holds.
        return node.name == name or node.name.startswith(name + " ")

    def one(self, role, name):
        found = [node for node in self.nodes if node.role == role and self._named(node, name)]
        check(len(found) == 1, f"expected one {role} named {name!r}, found {len(found)} in {self.summary()}")
        return found[0]

    def find(self, role, name):
        found = [node for node in self.nodes if node.role == role and self._named(node, name)]
        return found[0] if found else None

    @property
    def heading(self):
        headings = self.of_role("heading")
        return headings[0].text if headings else None

    @property
    def paragraphs(self):
        return [node.text for node in self.of_role("paragraph")]

    @property
    def subtitle(self):
        paragraphs = self.paragraphs
        return paragraphs[0] if paragraphs else None

    @property
    def error(self):
        """The error text of the sign-in and ready screens: the paragraph after the subtitle, which
        the page marks as an alert."""
        alerts = [node.text for node in self.nodes if node.role in ("alert", "notification")]
        if alerts:
            return alerts[0]
        rest = self.paragraphs[1:] if self.screen in ("login", "ready") else []
        return rest[0] if rest else None

    @property
    def screen(self):
        """Which screen the page shows; None for a reading caught while the page changes screens
        (controls of one screen with the subtitle of another)."""
        subtitle = self.subtitle or ""
        if self.find("entry", "Username or email") and subtitle == "Sign in to play":
            return "login"
        if self.of_role("progress bar") and subtitle == "Downloading update...":
            return "updating"
        if ((self.find("push button", "Play") or self.find("push button", "Launching..."))
                and subtitle.startswith("Emberhold \u00b7 Up to date \u00b7 ")):
            return "ready"
        if self.paragraphs == ["Checking for updates..."] and not self.of_role("push button"):
            return "loading"
        return None

    def summary(self):
        shown = [f"{node.role}:{(node.name or node.text)!r}" for node in self.nodes
                 if node.role in ("heading", "paragraph", "entry", "password text", "check box", "push button",
                                  "progress bar", "alert", "notification")]
        return f"[{self.screen}] " + ", ".join(shown)


def _node(accessible):
    role = accessible.get_role_name()
    name = accessible.get_name() or ""
    text = ""
    if accessible.get_text_iface() is not None:
        text = accessible.get_text(0, -1) or ""
    states = frozenset(state.value_nick for state in accessible.get_state_set().get_states())
    value = None
    if accessible.get_value_iface() is not None:
        value = accessible.get_current_value()
    return Node(role, name, text, states, value, accessible)


def read_page(web_root):
    """Walks the page's accessible tree, below the web view, in document order."""
    web_root.clear_cache()
    nodes = []

    def walk(accessible, depth):
        if depth > 60:
            return
        nodes.append(_node(accessible))
        for index in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(index)
            if child is not None:
                walk(child, depth + 1)

    walk(web_root, 0)
    return Page(nodes)


# ---------------------------------------------------------------------------------------------
# One run of the launcher.


def xdotool(display_env, *args):
    result = subprocess.run(["xdotool", *args], env=display_env, capture_output=True, text=True, timeout=30)
    return result


class Launcher:
    def __init__(self, binary: Path, desktop: Desktop, out_dir: Path, name: str):
        self.binary = binary
        self.desktop = desktop
        self.out_dir = out_dir
        self.name = name
        self.process = None
        self.pid = None
        self.window = None
        self.web_root = None

    def start(self, slow_paths=(), slow_seconds=0.0, extra_env=None):
        """Starts the launcher. With `slow_paths`, it runs under strace, which holds the first file
        system call naming one of those paths for `slow_seconds`: a slow disk seen from outside,
        which keeps a screen that is otherwise gone in a few milliseconds on display."""
        env = dict(self.desktop.env)
        env.update(extra_env or {})
        command = [str(self.binary)]
        if slow_paths:
            command = ["strace", "-qq", "-o", str(self.out_dir / f"{self.name}.strace"), "-e", "trace=%file",
                       "-e", f"inject=%file:delay_enter={int(slow_seconds * 1_000_000)}:when=1"]
            for path in slow_paths:
                command += ["-P", str(path)]
            command += ["--", str(self.binary)]
        self.stderr_path = self.out_dir / f"{self.name}.stderr"
        self.process = subprocess.Popen(command, env=env, cwd=self.desktop.root, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "wb"))
        self.pid = self.process.pid if not slow_paths else wait_for(
            "the launcher to start under strace", lambda: self._child_of(self.process.pid), 20)
        self.window = wait_for("the launcher window to map", self._find_window, 30)
        self.web_root = wait_for("the page's accessible tree", self._find_web_root, 30)
        return self

    def _child_of(self, parent):
        """The launcher among strace's children (strace starts short-lived helpers too)."""
        check(self.process.poll() is None, f"strace ended early: {self.stderr_path.read_text(errors='replace')}")
        for child in Path(f"/proc/{parent}/task/{parent}/children").read_text().split():
            info = process_info(int(child))
            if info and info[2] and Path(info[2]) == self.binary.resolve():
                return info[0]
        return None

    def _find_window(self):
        check(self.process.poll() is None, f"the launcher ended early with status {self.process.returncode}: "
                                           f"{self.stderr_path.read_text(errors='replace')}")
        found = xdotool(self.desktop.env, "search", "--onlyvisible", "--pid", str(self.pid), "--name",
                        f"^{WINDOW_TITLE}$")
        windows = found.stdout.split()
        return int(windows[0]) if len(windows) == 1 else None

    def _find_web_root(self):
        """The web view's accessible child lives in the web process; holding it lets the page be read
        while the launcher's own main thread is busy."""
        Atspi = atspi()
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            if app is None or app.get_process_id() != self.pid:
                continue
            for frame_index in range(app.get_child_count()):
                frame = app.get_child_at_index(frame_index)
                if frame is None or frame.get_role() != Atspi.Role.FRAME or frame.get_name() != WINDOW_TITLE:
                    continue
                view = frame.get_child_at_index(0) if frame.get_child_count() else None
                if view is not None and view.get_child_count():
                    root = view.get_child_at_index(0)
                    if root is not None and root.get_process_id() != self.pid:
                        return root
        return None

    # -- reading

    def page(self):
        check(self.process.poll() is None, f"the launcher ended with status {self.process.returncode}")
        # A reading can fail while the page rebuilds the part being read; a second one sees the
        # new state. When the launcher has ended, that is what to report.
        for attempt in range(3):
            try:
                return read_page(self.web_root)
            except Exception:
                try:
                    self.process.wait(0.2)
                except subprocess.TimeoutExpired:
                    if attempt == 2:
                        raise
                    continue
                raise WalkFailure(f"the launcher ended with status {self.process.returncode}") from None

    def wait_screen(self, screen, timeout=30.0, condition=None, what=None):
        last = []

        def probe():
            page = self.page()
            last[:] = [page]
            if page.screen == screen and (condition is None or condition(page)):
                return page
            return None

        try:
            return wait_for(what or f"the {screen} screen", probe, timeout)
        except WalkFailure as failure:
            shown = last[0].summary() if last else "nothing readable"
            raise WalkFailure(f"{failure}; the page showed: {shown}") from None

    def geometry(self):
        out = xdotool(self.desktop.env, "getwindowgeometry", "--shell", str(self.window)).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def pixels(self):
        """The window's pixels, raw, for comparing two moments."""
        return subprocess.run(["import", "-display", self.desktop.env["DISPLAY"], "-window", str(self.window),
                               "-depth", "8", "rgb:-"], check=True, timeout=30, env=self.desktop.env,
                              capture_output=True).stdout

    def screenshot(self, path: Path):
        subprocess.run(["import", "-display", self.desktop.env["DISPLAY"], "-window", str(self.window), str(path)],
                       check=True, timeout=30, env=self.desktop.env, capture_output=True)
        return path

    # -- acting

    def focus(self):
        """Gives the window the keyboard, unless it has it: a needless focus change would reach the
        page as a blur and a focus of its own."""
        focused = xdotool(self.desktop.env, "getwindowfocus").stdout.strip()
        if focused != str(self.window):
            xdotool(self.desktop.env, "windowfocus", "--sync", str(self.window))

    def type(self, text):
        self.focus()
        xdotool(self.desktop.env, "type", "--delay", "12", "--", text)

    def key(self, *keys):
        self.focus()
        xdotool(self.desktop.env, "key", "--delay", "30", *keys)

    def click(self, node: Node):
        """Clicks the middle of a control, at the place the accessibility tree reports for it
        inside the window."""
        Atspi = atspi()
        box = node.ref.get_extents(Atspi.CoordType.WINDOW)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        check(0 <= x < WINDOW_WIDTH and 0 <= y < WINDOW_HEIGHT and box.width > 0,
              f"{node.role} {node.name!r} lies outside the window: {box.x},{box.y} {box.width}x{box.height}")
        self.focus()
        xdotool(self.desktop.env, "mousemove", "--window", str(self.window), str(x), str(y), "click", "1")

    def close_window(self):
        request_window_close(self.desktop.env["DISPLAY"], self.window)

    def wait_exit(self, timeout=15.0):
        wait_for("the launcher process to end", lambda: self.process.poll() is not None, timeout)
        return self.process.returncode

    def children(self):
        """Processes the launcher started that still exist: (pid, state, executable, cwd)."""
        found = []
        for task in Path(f"/proc/{self.pid}/task").iterdir():
            for child in (task / "children").read_text().split():
                found.append(process_info(int(child)))
        return [info for info in found if info is not None]

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()


def process_info(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        state = stat[stat.rindex(")") + 2]
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            exe = cwd = None
        return pid, state, exe, cwd
    except (OSError, ValueError):
        return None


def copy_tree(source: Path, target: Path):
    shutil.copytree(source, target, symlinks=False, dirs_exist_ok=False)
