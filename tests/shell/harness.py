"""End-to-end harness: the real shell program against real loopback HTTP servers.

A test serves pages from a `Server` (127.0.0.1:8000 is one of the granted origins),
starts the real `zelvora` program with `Shell`, and observes what reaches the server:
requests, and reports that pages POST to /report. Windows are inspected through X11
(xdotool), input is real X11 input (xdotool), screenshots come from ImageMagick.

Waits are bounded by GUARD only so that a broken shell fails a test instead of
hanging it; nothing here measures speed.
"""

import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import atexit
import unittest
import urllib.parse

GUARD = 90  # seconds; a hang guard, never a measurement
SHELL = os.environ.get("ZELVORA_BIN", os.path.join(os.path.dirname(__file__), "../../build/zelvora"))
# The shell's windows carry the identifier as their class (every build of it).
IDENTIFIER = os.environ.get("ZELVORA_IDENTIFIER", "example.zelvora.desktop")

REPORT_JS = """
<script>
window.report = function (kind, data) {
  return fetch('/report', { method: 'POST', body: JSON.stringify({ kind: kind, data: data === undefined ? null : data }) });
};
window.call = function (kind, command, args) {
  return window.__QVA_IPC__.invoke(command, args).then(
    function (value) { return report(kind, { ok: value }); },
    function (error) { return report(kind, { err: error, type: typeof error }); });
};
</script>
"""


def page(body, head=""):
    """An HTML page with the report helpers."""
    return ("<!doctype html><html><head><meta charset='utf-8'><title>t</title>" + REPORT_JS + head +
            "</head><body>" + body + "</body></html>")


class Request:
    def __init__(self, handler):
        parts = urllib.parse.urlsplit(handler.path)
        self.method = handler.command
        self.path = parts.path
        self.query = parts.query
        self.pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        self.headers = dict(handler.headers.items())
        self.host = handler.headers.get("Host", "")

    def param(self, name):
        values = [v for k, v in self.pairs if k == name]
        return values[0] if values else None


class Server:
    """A threaded HTTP server on one loopback address.

    routes: path -> HTML text, or a callable(handler, request) that writes the response.
    """

    def __init__(self, host="127.0.0.1", port=8000, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self.reports = queue.Queue()
        self._cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if urllib.parse.urlsplit(self.path).path == "/report":
                    outer.reports.put(json.loads(body.decode("utf-8")))
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                request = Request(self)
                with outer._cond:
                    outer.requests.append(request)
                    outer._cond.notify_all()
                route = outer.routes.get(request.path)
                if route is None:
                    self.send_error(404)
                elif callable(route):
                    route(self, request)
                else:
                    data = route.encode("utf-8")
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Cache-Control", "no-store")
                    self.end_headers()
                    self.wfile.write(data)

        class Threaded(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # the shell going away mid-request is normal here
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.httpd = Threaded((host, port), Handler)
        self.host, self.port = host, self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def origin(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d" % (host, self.port)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def wait_request(self, predicate=lambda r: True, start=0):
        """The first request from index `start` on that satisfies the predicate."""
        deadline = time.monotonic() + GUARD
        with self._cond:
            while True:
                for r in self.requests[start:]:
                    if predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no matching request reached the server")
                self._cond.wait(left)

    def wait_report(self, kind=None):
        deadline = time.monotonic() + GUARD
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the page reported no %r" % kind)
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if kind is None or r["kind"] == kind:
                return r["data"]


# Caches and runtime sockets outlive single shells: helpers such as the
# accessibility bus register themselves on the X display for the whole session, and
# WebKit's sandbox later binds their sockets. Homes stay private to each shell.
_SESSION = tempfile.mkdtemp(prefix="zelvora-session-")
os.makedirs(os.path.join(_SESSION, "run"), mode=0o700)
atexit.register(shutil.rmtree, _SESSION, True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Shell:
    """The real shell program with a private home folder."""

    def __init__(self, start_url=None, args=(), env=None, program=None, prefix=()):
        self.program = program or SHELL
        self.prefix = list(prefix)  # a command the program runs under (PrivateMounts.prefix)
        self.home = tempfile.mkdtemp(prefix="zelvora-home-")
        self.env = dict(os.environ)
        for key in ("QVA_VIMBEL_DESKTOP_URL",):
            self.env.pop(key, None)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(_SESSION, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(_SESSION, "run"),
        })
        if start_url is not None:
            self.env["QVA_VIMBEL_DESKTOP_URL"] = start_url
        self.env.update(env or {})
        self.args = list(args)
        self.proc = None
        self.stderr_lines = []
        self._reader = None

    def start(self):
        self.proc = subprocess.Popen(self.prefix + [self.program] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.started_at = time.monotonic()
        return self

    def _read(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    # The shell's own lines on standard error: its failure reports (a Chinese prefix
    # ending in a full-width colon, then the error text) and the runtime's few fixed
    # English lines. Everything else there is the toolkit's or the engine's, whose
    # wording is theirs to change.
    OWN_LINE = re.compile("^(?:[^\\x00-\\x7f][^：]*：|(?:fatal|failed to build|error while running|restarting the "
                          "application failed|answering a page request failed|clearing website data failed|window geometry)\\b)")

    def own_lines(self):
        """stderr lines of the shell itself, without the toolkit's or the engine's."""
        return [l for l in self.stderr_lines if self.OWN_LINE.match(l)]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(5)
        if self.proc:
            self.proc.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def wait_exit(self):
        return self.proc.wait(GUARD)

    def wait_output(self):
        """Waits until the ended shell's standard error has been read to its end."""
        self._reader.join(GUARD)

    # --- windows -------------------------------------------------------------------

    def windows(self):
        """Visible top-level windows of the shell: [(id, x, y, width, height)]."""
        # GTK does not always set _NET_WM_PID; each test has a display of its own, so
        # the window class (the application identifier) finds the shell's windows.
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "^%s$" % re.escape(IDENTIFIER)],
                             capture_output=True, text=True, env=self.env).stdout.split()
        found = []
        for wid in out:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                 capture_output=True, text=True, env=self.env).stdout
            values = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            if "WIDTH" in values:
                found.append((wid, int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                              int(values["HEIGHT"])))
        return found

    def main_window(self):
        big = [w for w in self.windows() if w[3] >= 1000]
        return big[0] if big else None

    def splash_window(self):
        small = [w for w in self.windows() if w[3] < 1000]
        return small[0] if small else None

    def wait_until(self, condition, what):
        deadline = time.monotonic() + GUARD
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("the shell ended (%s) while waiting for %s; stderr: %s"
                                     % (self.proc.returncode, what, self.stderr_lines))
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)

    def wait_settled(self, find, what):
        """Waits until `find` gives a window, then until its place and size are the
        same in two readings a moment apart (a pop-up grows to its full size after
        it is mapped). Returns that window."""
        last = [None]

        def settled():
            now = find()
            same = now if now and now == last[0] else None
            last[0] = now
            if not same:
                time.sleep(0.1)
            return same

        return self.wait_until(settled, what)

    def wait_revealed(self):
        """Waits until the main window is shown and the loading window is gone."""
        return self.wait_until(lambda: self.main_window() if self.main_window() and not self.splash_window() else None,
                               "the main window to be revealed")

    def retry_until(self, server, path):
        """Clicks the offline page's retry button until
        `server` is asked for `path`: the offline page may still be on its way, or a
        failed retry bringing it back. Returns that request."""
        seen = len(server.requests)
        self.wait_revealed()

        def retried():
            self.click_in_main(*self.offline_retry_button())
            answer = time.monotonic() + 1
            while time.monotonic() < answer:
                request = next((r for r in server.requests[seen:] if r.path == path), None)
                if request:
                    return request
                time.sleep(0.05)
            return None

        return self.wait_until(retried, "a retry from the offline page")

    def offline_retry_button(self):
        """Where the offline page's retry button is, in the main window: below the
        page's centre."""
        _, _, _, width, height = self.main_window()
        return width // 2, height // 2 + 45

    def wait_offline_page(self):
        """Waits until the main window shows the offline page: its green retry button."""
        def green():
            main = self.main_window()
            if not main:
                return False
            x, y = self.offline_retry_button()
            pixel = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (main[1] + x, main[2] + y),
                                    "-depth", "8", "txt:-"], capture_output=True, text=True, env=self.env).stdout
            rgb = re.search(r"\((\d+),(\d+),(\d+)", pixel.split("\n")[-2] if pixel.count("\n") > 1 else "")
            return bool(rgb) and abs(int(rgb[1]) - 0x36) < 8 and abs(int(rgb[2]) - 0xb8) < 8 and abs(int(rgb[3]) - 0x2a) < 8
        self.wait_until(green, "the offline page")

    # --- input ---------------------------------------------------------------------

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=self.env)

    def click_in_main(self, x, y, button=1):
        """Clicks at (x, y) inside the main window's web view area."""
        wid, wx, wy, _, _ = self.main_window()
        self.xdotool("mousemove", "--window", wid, x, y, "click", button)

    def key(self, *keys):
        wid = self.main_window()[0]
        self.xdotool("windowfocus", "--sync", wid)  # no window manager: focus, not activate
        self.xdotool("key", "--clearmodifiers", *keys)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], check=True, env=self.env)
        return path


class PrivateMounts:
    """Small file systems (tmpfs) mounted on folders in a mount namespace of their own,
    which a shell enters (`Shell(prefix=mounts.prefix())`) and the test reads through
    `path()`; the rest of the machine never sees them. They go with `close()`.
    mounts: [(folder, size)], size as mount(8) takes it ("48m")."""

    def __init__(self, mounts):
        steps = ['mkdir -p "$%d" && mount -t tmpfs -o size=%s,mode=0755 zelvora-test "$%d"' % (i, size, i)
                 for i, (_, size) in enumerate(mounts, 1)]
        script = " && ".join(steps + ["echo ready", "exec sleep infinity"])
        # The namespace lives as long as this process (unshare and sh both exec).
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] +
                                     [folder for folder, _ in mounts], stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            self.proc.wait()
            raise AssertionError("the private mounts could not be made")

    @staticmethod
    def available():
        """Whether this process may make them (root, or a user namespace of its own)."""
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs -o size=1m zelvora-test /mnt"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def prefix(self):
        return ["nsenter", "--mount=/proc/%d/ns/mnt" % self.proc.pid, "--"]

    def path(self, path):
        """Where the test finds `path` (absolute) as the namespace sees it."""
        return "/proc/%d/root%s" % (self.proc.pid, path)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def start_x_server(width, height):
    """An Xvfb server on the first display number, from a point of this process's
    own, whose lock file it can take (as tests/on_display.sh does, and for the same
    reason: the lock files are the one claim that holds across the tests' private
    networks). The server signals SIGUSR1 once ready when it starts with the signal
    ignored; one that ends instead found its number taken. Returns (process, display)."""
    ready = threading.Event()
    previous = signal.signal(signal.SIGUSR1, lambda *_: ready.set())
    try:
        number = 100 + (os.getpid() * 7) % 800
        while number <= 2000:
            ready.clear()
            xvfb = subprocess.Popen(["sh", "-c", "trap '' USR1; exec Xvfb :%d -screen 0 %dx%dx24 -nolisten tcp "
                                     "-noreset" % (number, width, height)], stderr=subprocess.DEVNULL)
            while not ready.is_set() and xvfb.poll() is None:
                time.sleep(0.01)
            if xvfb.poll() is None:
                return xvfb, ":%d" % number
            number += 1
        raise AssertionError("no X server would start")
    finally:
        signal.signal(signal.SIGUSR1, previous)


def display_with_window_manager(test, width, height):
    """A display of its own, with a window manager (openbox), for one test."""
    xvfb, display = start_x_server(width, height)
    test.addCleanup(lambda: (xvfb.terminate(), xvfb.wait()))
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (wm.terminate(), wm.wait()))
    deadline = time.monotonic() + GUARD
    while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True).stdout:
        test.assertLess(time.monotonic(), deadline, "the window manager did not start")
        time.sleep(0.1)
    return display


def frame_extents(env, wid):
    """(left, right, top, bottom) of the window manager's frame around a window."""
    extents = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"], env=env,
                             capture_output=True, text=True).stdout
    return tuple(int(n) for n in extents.split("=")[1].split(","))


def outer_frame(env, wid):
    """(x, y, width, height) of a window with its window-manager frame."""
    info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
    v = {k.strip(): l.split(":", 1)[1].strip() for l in info.splitlines() if ":" in l
         for k in [l.split(":", 1)[0]]}
    x, y = int(v["Absolute upper-left X"]), int(v["Absolute upper-left Y"])
    w, h = int(v["Width"]), int(v["Height"])
    left, right, top, bottom = frame_extents(env, wid)
    return x - left, y - top, w + left + right, h + top + bottom


class ShellTest(unittest.TestCase):
    """Starts servers and shells and always stops them."""

    def setUp(self):
        self._servers, self._shells = [], []

    def tearDown(self):
        for s in self._shells:
            s.stop()
        for s in self._servers:
            s.stop()

    def serve(self, routes, host="127.0.0.1", port=8000):
        s = Server(host, port, routes)
        self._servers.append(s)
        return s

    def shell(self, start_url=None, **kw):
        s = Shell(start_url, **kw)
        self._shells.append(s)
        return s.start()
