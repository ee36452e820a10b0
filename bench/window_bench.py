#!/usr/bin/python3
"""Times the whole update as a player gets it, in the real launcher window, against
`curl -o FILE URL && bsdtar -xf FILE -C DIR` on the same archive in the same run.

A launcher round starts the launcher on a private Xvfb display with nothing installed, types the
demo account into the sign-in form and clicks Sign In; the clock runs from that click to the ready
screen, while the page listens to the progress events and draws its bar. A peer round fetches the
same archive from the same server with curl and unpacks it with bsdtar. Each round runs both, in
turns first, and the best of each side is compared; the processor time of each side (for the
launcher: its own, its web view's processes' and the display server's) is printed beside it.

The launcher's server address is built in (127.0.0.1:8080), so this must run where that port is
its own: bench/window.sh starts it in a private network namespace.

    window_bench.py --launcher PATH --devserver PATH --tree DIR [--method stored|deflate ...]
                    [--rounds N] [--out DIR]
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from harness import (  # noqa: E402
    SERVER_PORT,
    Desktop,
    Launcher,
    WalkFailure,
    check,
    read_first_line,
    wait_for,
)

ACCOUNT = "player"
PASSWORD = "ember"
VERSION = "bench-1"
BASE = f"http://127.0.0.1:{SERVER_PORT}"
DOWNLOAD = f"{BASE}/client/download?platform=windows"
# What the player may wait for at most before a round counts as failed.
ROUND_TIMEOUT = 600.0
# How often the version record is looked for, and the page read while the installation runs.
RECORD_POLL_SECONDS = 0.01
LOOK_SECONDS = 5.0
# The goals: launcher wall time / peer wall time.
GOALS = {"stored": 1.0, "deflate": 0.8}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The web view's processes by their (shortened) command names.
PROCESS_ROLES = {"WebKitWebProces": "web process", "WebKitNetworkPr": "network process"}


def load_average():
    return Path("/proc/loadavg").read_text().split()[0]


def process_cpu_seconds(pid):
    """User and system time of one process, in seconds, or 0 once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def descendants(pid):
    """Every process below `pid` (the web view's web and network processes), with their names."""
    found = {}
    pending = [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = list(Path(f"/proc/{parent}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                children = (task / "children").read_text().split()
            except OSError:
                continue
            for child in children:
                child_pid = int(child)
                try:
                    name = Path(f"/proc/{child_pid}/comm").read_text().strip()
                except OSError:
                    continue
                found[child_pid] = name
                pending.append(child_pid)
    return found


class Server:
    """The stand-in server on the launcher's built-in address, serving `tree` as the build."""

    def __init__(self, binary: Path, tree: Path, method: str, env, out: Path):
        requests = out / f"devserver-{method}.requests"
        requests.unlink(missing_ok=True)
        # The server keeps its archive in a temporary folder of its own, out of the way of the
        # launcher's, which each round empties.
        self.temp = Path(tempfile.mkdtemp(prefix="devserver-", dir=out))
        env = dict(env, TMPDIR=str(self.temp))
        self.process = subprocess.Popen(
            [str(binary), "--port", str(SERVER_PORT), "--build", str(tree), "--compression", method,
             "--game-version", VERSION, "--log", str(requests)],
            env=env, stdout=subprocess.PIPE, stderr=open(out / f"devserver-{method}.stderr", "wb"), text=True,
        )
        line = read_first_line(self.process.stdout, 20, "the stand-in server to listen")
        check(line.strip() == f"listening on 127.0.0.1:{SERVER_PORT}", f"the stand-in server did not start: {line!r}")

    def token(self):
        body = json.dumps({"password": PASSWORD, "usernameOrEmail": ACCOUNT}).encode()
        request = urllib.request.Request(f"{BASE}/auth/login", data=body, method="POST",
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read())["access"]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.temp, ignore_errors=True)


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def peer_round(work: Path, token: str):
    """curl into a file, then bsdtar into a fresh folder: the wall time and the CPU time."""
    archive = work / "peer.zip"
    folder = work / "peer"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    subprocess.run(["sync"], check=True)
    cpu = children_cpu_seconds()
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-f", "-o", str(archive), "-H", f"authorization: Bearer {token}", DOWNLOAD],
                   check=True)
    subprocess.run(["bsdtar", "-xf", str(archive), "-C", str(folder)], check=True)
    seconds = time.monotonic() - start
    cpu = children_cpu_seconds() - cpu
    archive.unlink()
    shutil.rmtree(folder)
    return seconds, {"peer": cpu}


def fill(launcher: Launcher, role, caption, text):
    """Types into a field as a player would, and waits until the page holds it."""
    field = lambda: launcher.page().one(role, caption)  # noqa: E731
    launcher.click(field())
    wait_for(f"{caption!r} to take the focus", lambda: field().focused, 10)
    launcher.type(text)
    wait_for(f"{caption!r} to hold what was typed", lambda: len(field().text) == len(text), 10)


def launcher_round(binary: Path, desktop: Desktop, out: Path, name: str):
    """Signs in on a fresh start with nothing installed and waits for the ready screen: the wall
    time from the click to the ready screen, and the CPU time of the launcher, its web view's
    processes and the display server over the same span."""
    shutil.rmtree(desktop.data_folder, ignore_errors=True)
    shutil.rmtree(Path(desktop.env["TMPDIR"]), ignore_errors=True)
    Path(desktop.env["TMPDIR"]).mkdir()
    xvfb = desktop.processes[0]
    try:
        launcher = Launcher(binary, desktop, out, name).start()
    except WalkFailure as failure:
        # Say so when the display itself is gone: that is no fault of the launcher's.
        if xvfb.poll() is not None:
            raise WalkFailure(f"{failure} (the Xvfb display ended with status {xvfb.returncode})") from None
        raise
    try:
        launcher.wait_screen("login", 30, condition=lambda p: p.find("entry", "Username or email").focused,
                             what="the sign-in form")
        fill(launcher, "entry", "Username or email", ACCOUNT)
        fill(launcher, "password text", "Password", PASSWORD)
        button = launcher.page().one("push button", "Sign In")
        subprocess.run(["sync"], check=True)
        processes = {launcher.pid: "launcher", xvfb.pid: "display (Xvfb)"}
        for pid, command in descendants(launcher.pid).items():
            processes[pid] = PROCESS_ROLES.get(command, command)
        cpu_before = {pid: process_cpu_seconds(pid) for pid in processes}

        start = time.monotonic()
        launcher.click(button)
        # The version record is written just before the command answers. Until then the page is
        # left alone: reading its accessible tree costs the web process work of its own.
        record = desktop.game_folder / "installed_version.json"
        deadline = start + ROUND_TIMEOUT
        next_look = start + LOOK_SECONDS
        while not record.exists():
            now = time.monotonic()
            check(now < deadline, f"the installation did not end within {ROUND_TIMEOUT:.0f} s")
            # Now and then the page is read after all, so that a failed sign-in or download (the
            # sign-in form with its error) ends the round at once.
            if now >= next_look:
                page = launcher.page()
                check(page.screen != "login" or page.find("push button", "Signing in...") is not None,
                      f"the page went back to the sign-in form: {page.summary()}")
                next_look = now + LOOK_SECONDS
            time.sleep(RECORD_POLL_SECONDS)
        record_seconds = time.monotonic() - start
        page = launcher.wait_screen("ready", 60, what="the ready screen")
        seconds = time.monotonic() - start
        # What lies between the two is mostly this script's reading of the page over AT-SPI.
        print(f"  version record after {record_seconds:.3f} s, ready screen read after {seconds:.3f} s", flush=True)

        cpu = {}
        for pid, role in processes.items():
            cpu[role] = cpu.get(role, 0.0) + process_cpu_seconds(pid) - cpu_before[pid]
        check(page.subtitle.endswith(VERSION), f"the ready screen reads {page.subtitle!r}")
        launcher.close_window()
        launcher.wait_exit(15)
        return seconds, cpu
    except WalkFailure:
        if launcher.process.poll() is None:
            launcher.screenshot(out / f"{name}-failure.png")
        raise
    finally:
        launcher.kill()


def describe_cpu(cpu):
    return ", ".join(f"{role} {seconds:.2f}" for role, seconds in sorted(cpu.items()))


def bench_method(args, desktop: Desktop, method: str, out: Path):
    work = Path(tempfile.mkdtemp(prefix=f"window-bench-{method}-", dir=desktop.root))
    server = Server(Path(args.devserver), Path(args.tree), method, desktop.env, out)
    try:
        token = server.token()
        # The server builds the archive on its first request; that stays out of the timings.
        warm = work / "warm.zip"
        subprocess.run(["curl", "-s", "-f", "-o", str(warm), "-H", f"authorization: Bearer {token}", DOWNLOAD],
                       check=True)
        size = warm.stat().st_size
        warm.unlink()
        print(f"{method}: archive of {size} bytes", flush=True)

        runs = {"peer": [], "launcher": []}
        for round_number in range(1, args.rounds + 1):
            # Which side goes first alternates, so that neither always runs in the other's wake.
            sides = ["peer", "launcher"] if round_number % 2 else ["launcher", "peer"]
            for side in sides:
                if side == "peer":
                    seconds, cpu = peer_round(work, token)
                    what = "peer (curl + bsdtar)"
                else:
                    seconds, cpu = launcher_round(Path(args.launcher), desktop, out, f"{method}-{round_number}")
                    what = "launcher window"
                runs[side].append((seconds, sum(cpu.values())))
                print(f"{method} round {round_number} {what}: {seconds:.2f} s; cpu s: {describe_cpu(cpu)}"
                      f" (load {load_average()})", flush=True)
        return size, runs
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--tree", required=True, help="the folder served as the build")
    parser.add_argument("--method", action="append", choices=sorted(GOALS), help="repeatable; default: both")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", help="folder for the launcher's and server's logs (default: a temporary one)")
    args = parser.parse_args()
    methods = args.method or ["stored", "deflate"]
    for name in ("launcher", "devserver", "tree"):
        setattr(args, name, str(Path(getattr(args, name)).resolve()))

    root = Path(tempfile.mkdtemp(prefix="window-bench-"))
    out = Path(args.out) if args.out else root / "logs"
    out.mkdir(parents=True, exist_ok=True)
    desktop = Desktop(root)
    results = {}
    failed = True
    try:
        desktop.start()
        for method in methods:
            results[method] = bench_method(args, desktop, method, out)
        failed = False
    except WalkFailure as failure:
        print(f"window bench: FAILED: {failure} (logs in {out})", file=sys.stderr)
        return 1
    finally:
        desktop.stop()
        if not args.out and not failed:
            shutil.rmtree(root, ignore_errors=True)

    print()
    print("wall time from the click on Sign In to the ready screen, against curl + bsdtar; best of "
          f"{args.rounds} rounds, and the medians")
    print("method  | archive MiB | peer s | launcher s | launcher / peer | goal    | median ratio | median cpu ratio")
    for method, (size, runs) in results.items():
        def best(side):
            return min(seconds for seconds, _ in runs[side])

        def median(side, index):
            return statistics.median(run[index] for run in runs[side])

        ratio = best("launcher") / best("peer")
        verdict = "met" if ratio <= GOALS[method] else "not met"
        print(f"{method:7} | {size / 2**20:11.0f} | {best('peer'):6.2f} | {best('launcher'):10.2f} | {ratio:15.3f} | "
              f"<= {GOALS[method]:.1f} {verdict:7} | {median('launcher', 0) / median('peer', 0):12.3f} | "
              f"{median('launcher', 1) / median('peer', 1):16.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
