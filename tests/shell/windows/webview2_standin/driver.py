"""The test's end of the stand-in WebView2 runtime, and the page it plays.

The stand-in (WebView2Loader.dll beside a copy of the launcher) connects to the port in
TIDEWELL_STANDIN_DRIVER and sends one JSON line per call the launcher makes
({"record": SEQ, "call": "Interface.Method", "ui_thread": BOOL, ...}) and one per answer to a
command ({"reply": ID, ...}). The same records go to the file in TIDEWELL_STANDIN_LOG.
Commands ({"id": ID, "op": NAME, ...}) are listed beside WebView::take_commands in web_view.cpp.

`Page` is the page's side of the bridge without a browser: it posts what the bridge script posts
for a call, with the key the registered script holds, and reads the replies and events out of the
scripts the launcher evaluates, statement by statement, as the script's own functions would.
"""

import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "e2e"))

from harness import WalkFailure, check, wait_for  # noqa: E402,F401

APP_ORIGIN = "app://localhost"
ENTRY_URI = APP_ORIGIN + "/index.html"
BRIDGE_TRANSPORT = "function () { var c = window.chrome; return c && c.webview; }"
SCRIPT_PROLOGUE = ("(function(){var B=window.__TIDEWELL_BRIDGE__,E=window.__TIDEWELL_EVENTS__;"
                   "if(!B||!E)return;")
SCRIPT_EPILOGUE = "})();"
STATEMENT_HEAD = "try{"
STATEMENT_TAIL = "}catch(e){console.error(e)}"
CONTENT_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
                 ".png": "image/png", ".ico": "image/x-icon", ".json": "application/json", ".woff2": "font/woff2"}
FATAL_START_TEXT = "error while running tidewell launcher application: "
# COREWEBVIEW2_WEB_RESOURCE_CONTEXT
DOCUMENT, STYLESHEET, IMAGE, SCRIPT = 1, 2, 3, 6


class StandIn:
    """The stand-in runtime's channel: the records of the launcher's calls, and commands to it."""

    def __init__(self, log: Path):
        self.log = log
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connection = None
        self.records = []
        self.replies = {}
        self.closed = False
        self.changed = threading.Condition()
        self.next_id = 0

    def environment(self):
        return {"TIDEWELL_STANDIN_DRIVER": str(self.port), "TIDEWELL_STANDIN_LOG": "Z:" + str(self.log)}

    def accept(self, timeout=60):
        self.server.settimeout(timeout)
        try:
            self.connection, _ = self.server.accept()
        except socket.timeout:
            raise WalkFailure(f"the launcher did not load the stand-in runtime within {timeout} s")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.connection.recv(65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            with self.changed:
                for line in lines:
                    message = json.loads(line)
                    if "reply" in message:
                        self.replies[message["reply"]] = message
                    else:
                        self.records.append(message)
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def wait(self, what, probe, timeout=30):
        """Waits until `probe()` answers something truthy, re-asking whenever a message arrives."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = probe()
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and not found):
                    state = "the launcher is gone" if self.closed else f"timed out after {timeout} s"
                    raise WalkFailure(f"{state} waiting for {what}")
                self.changed.wait(min(left, 1.0))

    def send(self, op, **fields):
        """Sends a command without waiting for its answer (one the launcher may not live to see)."""
        with self.changed:
            self.next_id += 1
            command_id = self.next_id
        line = json.dumps({"id": command_id, "op": op, **fields}) + "\n"
        self.connection.sendall(line.encode())
        return command_id

    def command(self, op, timeout=30, **fields):
        command_id = self.send(op, **fields)
        reply = self.wait(f"the stand-in's answer to {op}", lambda: self.replies.pop(command_id, None), timeout)
        check("error" not in reply, f"the stand-in refused {op}: {reply.get('error')}")
        return reply

    def calls(self, name, since=0):
        with self.changed:
            return [r for r in self.records if r["call"] == name and r["record"] > since]

    def wait_call(self, name, what=None, since=0, timeout=30, where=lambda record: True):
        return self.wait(what or name, lambda: [r for r in self.calls(name, since) if where(r)], timeout)[0]

    def last_record(self):
        with self.changed:
            return self.records[-1]["record"] if self.records else 0


class Call:
    def __init__(self, cmd, success, failure):
        self.cmd = cmd
        self.success = success
        self.failure = failure
        self.outcome = None  # ("ok", value) or ("error", value)


class Page:
    """The app's page as the launcher's bridge sees it."""

    def __init__(self, standin: StandIn, key: str, source=ENTRY_URI):
        self.standin = standin
        self.key = key
        self.source = source
        self.callbacks = {}  # callback id -> (Call, "ok"/"error") or ("listener", handler list)
        self.listeners = {}  # event -> {listener id: handler callback id}
        self.read_up_to = 0

    def _store(self, entry):
        while True:
            callback = random.getrandbits(32)
            if callback not in self.callbacks:
                self.callbacks[callback] = entry
                return callback

    def invoke(self, cmd, payload, source=None):
        """Posts the call message the bridge script's invoke() posts, and answers the call."""
        call = Call(cmd, None, None)
        call.success = self._store((call, "ok"))
        call.failure = self._store((call, "error"))
        message = {"cmd": cmd, "callback": call.success, "error": call.failure, "payload": payload,
                   "invokeKey": self.key}
        self.post(json.dumps(message, separators=(",", ":"), ensure_ascii=False), source)
        return call

    def post(self, message, source=None):
        self.standin.command("post", source=source or self.source, message=message)

    def store_handler(self):
        """A callback kept for a whole subscription, as storeCallback(fn, false) keeps it."""
        deliveries = []
        return self._store(("handler", deliveries)), deliveries

    def answer(self, call, timeout=60):
        self.standin.wait(f"the answer to {call.cmd}", lambda: self.read_scripts() or call.outcome, timeout)
        return call.outcome

    def result(self, call, timeout=60):
        kind, value = self.answer(call, timeout)
        check(kind == "ok", f"{call.cmd} failed: {value!r}")
        return value

    def error(self, call, timeout=60):
        kind, value = self.answer(call, timeout)
        check(kind == "error", f"{call.cmd} succeeded with {value!r}, expected a failure")
        return value

    def call(self, cmd, payload, timeout=60):
        return self.result(self.invoke(cmd, payload), timeout)

    def read_scripts(self):
        """Runs every script the launcher evaluated since the last look."""
        for record in self.standin.calls("ICoreWebView2.ExecuteScript", self.read_up_to):
            self.read_up_to = record["record"]
            self.run_script(record["script"])
        return None

    def run_script(self, script):
        check(script.startswith(SCRIPT_PROLOGUE) and script.endswith(SCRIPT_EPILOGUE),
              f"an evaluated script is not the bridge's reply form: {script[:200]!r}")
        body = script[len(SCRIPT_PROLOGUE):-len(SCRIPT_EPILOGUE)]
        while body:
            check(body.startswith(STATEMENT_HEAD), f"a statement does not start with try{{: {body[:120]!r}")
            body = body[len(STATEMENT_HEAD):]
            name, _, body = body.partition("(")
            arguments = []
            decoder = json.JSONDecoder()
            while not body.startswith(")"):
                value, end = decoder.raw_decode(body)
                arguments.append(value)
                body = body[end:].removeprefix(",")
            body = body[1:]
            check(body.startswith(STATEMENT_TAIL), f"a statement does not end as the reply form: {body[:120]!r}")
            body = body[len(STATEMENT_TAIL):]
            self.run_statement(name, arguments)

    def run_statement(self, name, arguments):
        if name == "B.fireCallback":
            self.fire(*arguments)
        elif name == "E.addListener":
            event, listener, handler = arguments
            self.listeners.setdefault(event, {})[listener] = handler
        elif name == "E.deliver":
            value, ids = arguments
            for listener in ids:
                handler = self.listeners.get(value["event"], {}).get(listener)
                if handler is not None:
                    self.fire(handler, {"event": value["event"], "payload": value["payload"], "id": listener})
        else:
            raise WalkFailure(f"the launcher evaluated an unknown statement {name}({arguments})")

    def fire(self, callback, value):
        entry = self.callbacks.get(callback)
        check(entry is not None, f"the launcher fired callback {callback}, which the page does not hold")
        target, kind = entry
        if target == "handler":
            kind.append(value)
            return
        # One of a call's two callbacks answers it; both go.
        self.callbacks.pop(target.success, None)
        self.callbacks.pop(target.failure, None)
        target.outcome = (kind, value)


class Launcher:
    """The launcher under Wine, with the stand-in runtime beside it."""

    def __init__(self, args, out: Path, name: str, standin: StandIn, cwd=None, extra_env=None):
        env = dict(os.environ, **standin.environment(), **(extra_env or {}))
        self.stdout = open(out / f"{name}.stdout", "wb")
        self.stderr_path = out / f"{name}.stderr"
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([args.wine_run, args.prefix, args.launcher], env=env, stdout=self.stdout,
                                        stderr=self.stderr, cwd=cwd)

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WalkFailure(f"the launcher did not end within {timeout} s")
        finally:
            self.stdout.close()
            self.stderr.close()

    def stderr_text(self):
        return self.stderr_path.read_bytes().decode(errors="replace").replace("\r", "")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def response_of(standin, uri, context):
    reply = standin.command("request", uri=uri, context=context)
    check(reply["filtered"], f"the launcher does not serve {uri}")
    response = reply["response"]
    check(response is not None, f"the launcher set no response for {uri}")
    response["body"] = bytes(response["body"]["bytes"])
    return response


def linked_assets(html: str):
    """The page's own files that index.html names in src= and href= attributes."""
    found = []
    for attribute in ("src=\"", "href=\""):
        for part in html.split(attribute)[1:]:
            target = part.split("\"", 1)[0]
            if target.startswith("/") and not target.startswith("//"):
                found.append(target)
            elif target.startswith("./"):
                found.append(target[1:])
    return found


def context_of(path):
    suffix = Path(path).suffix
    return {".js": SCRIPT, ".css": STYLESHEET}.get(suffix, IMAGE)


def check_served(standin, page_dir: Path, path, context):
    response = response_of(standin, APP_ORIGIN + path, context)
    expected = (page_dir / path.lstrip("/")).read_bytes()
    content_type = CONTENT_TYPES.get(Path(path).suffix, "application/octet-stream")
    check((response["status"], response["reason"]) == (200, "OK"),
          f"{path} was answered {response['status']} {response['reason']}")
    check(response["headers"] == f"Content-Type: {content_type}",
          f"{path} came with the headers {response['headers']!r}, expected Content-Type: {content_type}")
    check(response["body"] == expected, f"{path} is not the embedded file ({len(response['body'])} bytes, "
                                        f"expected {len(expected)})")
    return response


def load_page(standin: StandIn, page_dir: Path):
    """What the runtime does when the launcher starts: checks how the launcher set the web view up,
    loads the entry document and every asset it links, and answers the page with the bridge's key."""
    created = standin.wait_call("WebView2Loader.CreateCoreWebView2EnvironmentWithOptions")
    options = created["options"]
    check(options and options["custom_schemes"] == [{"name": "app", "treat_as_secure": True,
                                                      "has_authority_component": True,
                                                      "allowed_origins": [APP_ORIGIN]}],
          f"the app's scheme was not registered as the launcher's: {options}")
    check(created["user_data_folder"].endswith("\\com.fernhollow.mistvalelauncher\\WebView2") and
          created["user_data_folder_exists"], f"the web view's profile is {created['user_data_folder']!r}")

    navigate = standin.wait_call("ICoreWebView2.Navigate", "the launcher to load its page")
    check(navigate["uri"] == ENTRY_URI, f"the launcher navigated to {navigate['uri']!r}")
    with standin.changed:
        before = [r for r in standin.records if r["record"] < navigate["record"]]
    scripts = [r["script"] for r in before if r["call"] == "ICoreWebView2.AddScriptToExecuteOnDocumentCreated"]
    check(len(scripts) == 2, f"{len(scripts)} document-created scripts were registered before Navigate, not 2")
    bridge = [s for s in scripts if "__TIDEWELL_BRIDGE__" in s and "var KEY = \"" in s]
    check(len(bridge) == 1, "no bridge script was registered before Navigate")
    check(any("plugin:opener|open_url" in s for s in scripts), "no link-click script was registered before Navigate")
    check(f"var transport = {BRIDGE_TRANSPORT};" in bridge[0], "the bridge script lacks the chrome.webview transport")
    key = bridge[0].split("var KEY = \"", 1)[1].split("\"", 1)[0]
    check(len(key) == 64 and all(c in "0123456789abcdef" for c in key), f"the invoke key is {key!r}")
    handlers = {r["call"] for r in before}
    for event in ("WebResourceRequested", "WebMessageReceived", "NavigationStarting", "NewWindowRequested",
                  "ContentLoading"):
        check(f"ICoreWebView2.add_{event}" in handlers, f"no {event} handler before Navigate")
    filters = [(r["uri"], r["context"]) for r in before if r["call"] == "ICoreWebView2.AddWebResourceRequestedFilter"]
    check(filters == [(APP_ORIGIN + "/*", 0)], f"the resource filters are {filters}")

    loaded = standin.wait_call("runtime.navigation", "the entry document to commit",
                               where=lambda r: r["uri"] == ENTRY_URI)
    check(not loaded["cancelled"], "the launcher cancelled the navigation to its own page")
    html = check_served(standin, page_dir, "/index.html", DOCUMENT)["body"].decode()
    assets = linked_assets(html)
    check(any(a.endswith(".js") for a in assets), f"index.html links no script: {assets}")
    for asset in assets:
        check_served(standin, page_dir, asset, context_of(asset))
    # A path the page does not hold is answered with the entry document.
    missing = response_of(standin, APP_ORIGIN + "/no-such-file.js", SCRIPT)
    check((missing["status"], missing["headers"], missing["body"]) == (200, "Content-Type: text/html", html.encode()),
          f"a missing file was answered {missing['status']} {missing['headers']}")
    return Page(standin, key)


def check_ui_thread(standin):
    with standin.changed:
        off = [r["call"] for r in standin.records if not r["ui_thread"]]
    check(off == [], f"the launcher called the runtime off its UI thread: {off}")

