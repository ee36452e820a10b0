#!/usr/bin/python3
"""Times a refused sign-in with a hostile error text in the real launcher window, against the same
refusal with a short text ("bad credentials") in the same run.

For each body the stand-in server is told to refuse the sign-in with it (status 401). A fresh
launcher on a private Xvfb display gets the demo account typed into its form and Sign In clicked;
from that click the script measures:
- shown: when the page's error paragraph (an alert) first appears with the text's start;
- longest stall: while the text is on its way and for a while after it shows, the page is asked a
  trivial question over the accessibility bus again and again. The web process answers on its main
  thread, between two of its tasks, so the longest wait for an answer bounds its longest task from
  below; the short body's figure is what the asking itself costs.
Where the page offers "Show more", it is clicked and the stall of that step is measured the same
way. Screenshots of the long texts, and of them after "Show more", go to the output folder.

The launcher's server address is built in (127.0.0.1:8080), so this must run where that port is
its own: bench/error_text.sh starts it in a private network namespace.

    error_text_bench.py --launcher PATH --devserver PATH [--out DIR] [--limit SECONDS] [--body NAME ...]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from harness import (  # noqa: E402
    SERVER_PORT,
    Desktop,
    Launcher,
    WalkFailure,
    atspi,
    check,
    read_first_line,
    wait_for,
)

ACCOUNT = "player"
PASSWORD = "ember"
KIB = 1024
# The bodies: a short refusal (the peer), one base letter followed by combining acute accents
# (U+0301, two bytes each in UTF-8) filling 256 KiB and 1 MiB, and 4 MiB of letters without a
# space.
BODIES = {
    "short": "bad credentials",
    "marks-256k": "x" + "\u0301" * (256 * KIB // 2),
    "marks-1m": "x" + "\u0301" * (1024 * KIB // 2),
    "letters-4m": "A" * (4096 * KIB),
}
# How long the stalls are still watched for after the text shows (layout and painting follow it).
WATCH_AFTER_SHOWN = 2.0
# The pause between two questions to the page.
PROBE_GAP = 0.01


class Server:
    """The stand-in server, refusing every sign-in with `body`. The body goes in a settings file:
    the control endpoint takes no request body of a megabyte and more."""

    def __init__(self, binary: Path, env, out: Path, name: str, body: str):
        config = out / f"devserver-{name}.json"
        config.write_text(json.dumps({"faults": {"login": {"status": 401, "body": body}}}))
        self.process = subprocess.Popen(
            [str(binary), "--port", str(SERVER_PORT), "--config", str(config)],
            env=env, stdout=subprocess.PIPE, stderr=open(out / f"devserver-{name}.stderr", "wb"), text=True,
        )
        # A debug build reads a settings file of megabytes slowly on a busy machine.
        line = read_first_line(self.process.stdout, 180, "the stand-in server to listen")
        check(line.strip() == f"listening on 127.0.0.1:{SERVER_PORT}", f"the stand-in server did not start: {line!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


def find_nodes(root, wanted_roles, depth=0):
    """The nodes of the given roles below `root`, reading only roles (no texts)."""
    found = []
    role = root.get_role_name()
    if role in wanted_roles:
        found.append(root)
    if depth < 40:
        for index in range(root.get_child_count()):
            child = root.get_child_at_index(index)
            if child is not None:
                found.extend(find_nodes(child, wanted_roles, depth + 1))
    return found


def shown_error(launcher):
    """The error paragraph, once the page shows it: the page's one alert, which only an error
    text makes; nothing while the page does not answer (a frozen page answers no question within
    the bus's time-out)."""
    try:
        launcher.web_root.clear_cache()
        alerts = find_nodes(launcher.web_root, ("alert", "notification"))
        return alerts[0] if alerts else None
    except Exception:
        return None


class Prober:
    """Asks the page one trivial question at a time and keeps the longest wait for an answer."""

    def __init__(self, launcher):
        self.launcher = launcher
        self.longest = 0.0

    def ask(self):
        Atspi = atspi()
        start = time.monotonic()
        try:
            self.launcher.web_root.get_extents(Atspi.CoordType.WINDOW)
        except Exception:  # a time-out of the bus: the page did not answer in time
            pass
        waited = time.monotonic() - start
        self.longest = max(self.longest, waited)
        return waited

    def watch(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.ask()
            time.sleep(PROBE_GAP)


def more_button(launcher):
    launcher.web_root.clear_cache()
    buttons = [node for node in find_nodes(launcher.web_root, ("push button",)) if node.get_name() == "Show more"]
    return buttons[0] if buttons else None


def fill(launcher, role, caption, text):
    field = lambda: launcher.page().one(role, caption)  # noqa: E731
    launcher.click(field())
    wait_for(f"{caption!r} to take the focus", lambda: field().focused, 10)
    launcher.type(text)
    wait_for(f"{caption!r} to hold what was typed", lambda: len(field().text) == len(text), 10)


def web_process_cpu(launcher):
    total = 0.0
    ticks = os.sysconf("SC_CLK_TCK")
    for child in Path(f"/proc/{launcher.pid}/task/{launcher.pid}/children").read_text().split():
        try:
            if Path(f"/proc/{child}/comm").read_text().strip() != "WebKitWebProces":
                continue
            fields = Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
        except OSError:
            pass
    return total


def round_for(name, body, args, desktop, out):
    shutil.rmtree(desktop.data_folder, ignore_errors=True)
    launcher = Launcher(Path(args.launcher), desktop, out, name).start()
    result = {"body": name, "bytes": len(body.encode())}
    try:
        launcher.wait_screen("login", 30, condition=lambda p: p.find("entry", "Username or email").focused,
                             what="the sign-in form")
        fill(launcher, "entry", "Username or email", ACCOUNT)
        fill(launcher, "password text", "Password", PASSWORD)
        button = launcher.page().one("push button", "Sign In")
        prober = Prober(launcher)
        cpu = web_process_cpu(launcher)
        start = time.monotonic()
        launcher.click(button)
        shown_at = None
        deadline = start + args.limit
        while time.monotonic() < deadline:
            prober.ask()
            if shown_error(launcher) is not None:
                shown_at = time.monotonic() - start
                break
            time.sleep(PROBE_GAP)
        if shown_at is None:
            result.update(shown=None, stall=max(prober.longest, time.monotonic() - start - args.limit))
            launcher.screenshot(out / f"{name}-frozen.png")
            return result
        prober.watch(WATCH_AFTER_SHOWN)
        result.update(shown=shown_at, stall=prober.longest, cpu=web_process_cpu(launcher) - cpu)
        if name != "short":
            launcher.screenshot(out / f"{name}.png")
            more = more_button(launcher)
            if more is not None:
                prober = Prober(launcher)
                # The control follows the shown part inside the scrolling box, often below its
                # edge: it is reached as a keyboard user reaches it.
                more.grab_focus()
                launcher.key("Return")
                prober.watch(WATCH_AFTER_SHOWN)
                result["more_stall"] = prober.longest
                launcher.screenshot(out / f"{name}-more.png")
        launcher.close_window()
        launcher.wait_exit(15)
        return result
    finally:
        launcher.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--out", help="folder for screenshots and logs (default: a temporary one, kept)")
    parser.add_argument("--limit", type=float, default=60.0, help="seconds to wait for a text to show")
    parser.add_argument("--body", action="append", choices=sorted(BODIES), help="repeatable; default: all")
    args = parser.parse_args()
    names = args.body or list(BODIES)
    if "short" not in names:
        names.insert(0, "short")
    root = Path(tempfile.mkdtemp(prefix="error-text-bench-"))
    out = Path(args.out) if args.out else root / "out"
    out.mkdir(parents=True, exist_ok=True)
    desktop = Desktop(root)
    results = []
    try:
        desktop.start()
        for name in names:
            server = Server(Path(args.devserver), desktop.env, out, name, BODIES[name])
            try:
                result = round_for(name, BODIES[name], args, desktop, out)
            finally:
                server.stop()
            results.append(result)
            shown = "not within %.0f s" % args.limit if result["shown"] is None else "%.3f s" % result["shown"]
            print(f"{name}: {result['bytes']} bytes; shown after {shown}; longest stall {result['stall']:.3f} s"
                  + (f"; after Show more {result['more_stall']:.3f} s" if "more_stall" in result else "")
                  + (f"; web process cpu {result['cpu']:.2f} s" if "cpu" in result else ""), flush=True)
    except WalkFailure as failure:
        print(f"error text bench: FAILED: {failure} (logs in {out})", file=sys.stderr)
        return 1
    finally:
        desktop.stop()

    peer = results[0]
    print()
    print(f"against the short refusal in the same run (screenshots in {out}); load {Path('/proc/loadavg').read_text().split()[0]}")
    print("body        |    bytes | shown s | / short | stall s | / short | Show more stall s | goal (<= 1 s, <= 0.1 s)")
    for result in results:
        shown = result["shown"]
        shown_text = f"> {args.limit:.0f}" if shown is None else f"{shown:.3f}"
        shown_ratio = "-" if shown is None else f"{shown / peer['shown']:.1f}"
        more = f"{result['more_stall']:.3f}" if "more_stall" in result else "-"
        met = shown is not None and shown <= 1.0 and result["stall"] <= 0.1 and result.get("more_stall", 0) <= 0.1
        print(f"{result['body']:11} | {result['bytes']:8} | {shown_text:>7} | {shown_ratio:>7} | "
              f"{result['stall']:7.3f} | {result['stall'] / peer['stall']:7.1f} | {more:>17} | "
              f"{'met' if met else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
