#!/usr/bin/env python3
"""Start-up of the launcher against the platform's floor, measured in one run.

The figure is the time from process start to the page's first `load_saved_session` call. The
floor is `startup_floor`, the least WebKitGTK program that shows the same page from the same
embedded bytes and receives its first command.

How the first call is seen from outside, with nothing added to the launcher: that command is the
first thing that touches the launcher's data folder, and it creates the folder when it is absent.
Each run gets an empty XDG_DATA_HOME, and an inotify watch on it reports the moment the folder
"com.fernhollow.mistvalelauncher" appears. The floor program creates the same folder on the page's
first message, so one observer times both alike. inotify costs the watched program nothing;
tracing its system calls (strace) would stop it at each call and inflate exactly what is measured.

Also printed: the launcher's binary size (as built and stripped) and its idle memory (resident set
of the launcher process, and of it together with its WebKit processes), once the page has settled.

    startup.py --launcher PATH --floor PATH [--runs N]
"""

import argparse
import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

APP_FOLDER = b"com.fernhollow.mistvalelauncher"
IN_CREATE = 0x00000100
IN_ISDIR = 0x40000000
EVENT_HEADER = struct.Struct("iIII")

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def inotify_watch(folder: Path):
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, str(folder).encode(), IN_CREATE) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    return fd


def wait_for_folder(fd, deadline):
    """Answers the monotonic time at which the app folder was created, or None at the deadline."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        seen = time.monotonic()
        data = os.read(fd, 65536)
        offset = 0
        while offset < len(data):
            _, mask, _, length = EVENT_HEADER.unpack_from(data, offset)
            name = data[offset + EVENT_HEADER.size: offset + EVENT_HEADER.size + length].rstrip(b"\0")
            offset += EVENT_HEADER.size + length
            if mask & IN_CREATE and name == APP_FOLDER:
                return seen


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    found = []
    try:
        for task in Path(f"/proc/{pid}/task").iterdir():
            for child in (task / "children").read_text().split():
                found.append(int(child))
                found.extend(descendants(int(child)))
    except OSError:
        pass
    return found


def settled_rss(pid, timeout=10.0):
    """Samples memory until the process tree stops growing (less than 1% change over a second)."""
    history = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        own = rss_kib(pid)
        total = own + sum(rss_kib(child) for child in descendants(pid))
        history.append((time.monotonic(), own, total))
        recent = [entry for entry in history if entry[0] >= history[-1][0] - 1.0]
        if history[-1][0] - history[0][0] >= 1.0 and len(recent) >= 5:
            totals = [entry[2] for entry in recent]
            if max(totals) - min(totals) <= 0.01 * max(totals):
                return own, total
        time.sleep(0.1)
    return history[-1][1], history[-1][2]


class Session:
    """A virtual X display and a session bus shared by every run, so neither program pays for them."""

    def __init__(self, root: Path):
        self.root = root
        self.processes = []
        home = root / "home"
        runtime = root / "runtime"
        for folder in (home, runtime, home / ".config", home / ".cache"):
            folder.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("XDG_", "DBUS_", "WAYLAND_", "GDK_", "GTK_"))
                    and key not in ("DISPLAY", "HOME", "TMPDIR")}
        self.env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / ".cache"),
                        XDG_RUNTIME_DIR=str(runtime), TMPDIR=str(root), LANG="C.UTF-8", GDK_BACKEND="x11")

    def start(self):
        read_end, write_end = os.pipe()
        self.processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            ready, _, _ = select.select([reader], [], [], 20)
            number = reader.readline().strip() if ready else ""
        if not number.isdigit():
            sys.exit("startup: Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        ready, _, _ = select.select([bus.stdout], [], [], 20)
        address = bus.stdout.readline().strip() if ready else ""
        if not address:
            sys.exit("startup: dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        return self

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait()


def run_once(session: Session, program: Path, run_dir: Path, measure_memory=False):
    data_home = run_dir / "data"
    data_home.mkdir(parents=True)
    env = dict(session.env, XDG_DATA_HOME=str(data_home))
    fd = inotify_watch(data_home)
    try:
        started = time.monotonic()
        process = subprocess.Popen([str(program)], env=env, cwd=run_dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            seen = wait_for_folder(fd, started + 30)
            if seen is None:
                sys.exit(f"startup: {program.name} did not reach its first command within 30 s")
            memory = settled_rss(process.pid) if measure_memory else None
        finally:
            # The program and its WebKit processes share the process group it was started in.
            os.killpg(process.pid, signal.SIGTERM)
            process.wait()
    finally:
        os.close(fd)
    return seen - started, memory


def stripped_size(binary: Path, scratch: Path):
    target = scratch / "stripped"
    result = subprocess.run(["strip", "-o", str(target), str(binary)], capture_output=True)
    return target.stat().st_size if result.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True, type=Path)
    parser.add_argument("--floor", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=15, help="measured runs of each program (default 15)")
    args = parser.parse_args()
    args.launcher = args.launcher.resolve()
    args.floor = args.floor.resolve()

    root = Path(tempfile.mkdtemp(prefix="tidewell-startup-"))
    session = Session(root).start()
    try:
        programs = {"launcher": args.launcher, "floor": args.floor}
        times = {name: [] for name in programs}
        # One warm-up each: the first start pays for cold caches and the accessibility bus.
        for name, program in programs.items():
            run_once(session, program, root / f"warmup-{name}")
        for index in range(args.runs):
            # Alternating, so that drift in the machine's load falls on both alike.
            for name, program in programs.items():
                elapsed, _ = run_once(session, program, root / f"run-{index}-{name}")
                times[name].append(elapsed)
        _, launcher_memory = run_once(session, args.launcher, root / "memory-launcher", measure_memory=True)
        _, floor_memory = run_once(session, args.floor, root / "memory-floor", measure_memory=True)

        def line(name):
            values = sorted(times[name])
            return (f"{name:9s} median {statistics.median(values) * 1000:7.1f} ms   "
                    f"min {values[0] * 1000:7.1f} ms   max {values[-1] * 1000:7.1f} ms   ({len(values)} runs)")

        print("start-up: process start to the page's first load_saved_session call")
        print(line("launcher"))
        print(line("floor"))
        ratio = statistics.median(times["launcher"]) / statistics.median(times["floor"])
        print(f"ratio     {ratio:.3f}x the floor (goal: at most 1.15x)")
        size = args.launcher.stat().st_size
        stripped = stripped_size(args.launcher, root)
        print(f"binary    {size / 1024:.0f} KiB as built" +
              (f", {stripped / 1024:.0f} KiB stripped" if stripped else ""))
        print(f"idle RSS  launcher {launcher_memory[0] / 1024:.1f} MiB, with its WebKit processes "
              f"{launcher_memory[1] / 1024:.1f} MiB")
        print(f"          floor    {floor_memory[0] / 1024:.1f} MiB, with its WebKit processes "
              f"{floor_memory[1] / 1024:.1f} MiB")
    finally:
        session.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
