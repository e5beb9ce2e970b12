#!/usr/bin/env python3
"""Soak: does the shell's own process keep memory per document?

A granted page on loopback makes CALLS calls of one kind, one after another, then
reloads itself; DOCS documents in a row. The resident size of the shell's process
(not its web processes) is read after WARMUP documents have settled the caches and
again after DOCS more, and the growth per document is printed. Beside it runs the
floor: a bare WebKitGTK window (bench/startup/bare_webkit --echo) whose page posts
the same number of messages to a handler that answers each, and reloads the same way.

    python3 bench/soak/run.py [build-dir] [--path P] [--calls K] [--docs R] [--warmup W]
                              [--before <other zelvora>] [--no-floor] [--heap]

Paths (what one call is):
  bridge   open_external_url with a refused scheme: the bridge's error path (default)
  save     save_download_bytes of a few bytes (a small save; files go to a private home)
  menu     show_web_context_menu: the shell's pop-up menu, opened and replaced
  offline  no calls: each document sends the main view to a closed port; the offline
           page is shown, and its retry button (clicked through X11 until the page
           is back) calls retry_start_url, which brings the page back
  update   check_and_install_update against an endpoint that answers 204 (needs the
           update test build: build/tests/update_e2e/zelvora_update_e2e)

--heap also reads the heap the allocator counts as in use at both points (gdb asks
the process for malloc_stats): memory kept by the program, as opposed to freed memory
the allocator has not given back.

Without a display: DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a python3 ...; port
8000 must be free: unshare -n sh -c 'ip link set lo up; tests/on_display.sh python3 ...'.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
import http.server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/shell"))


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build"))
    p.add_argument("--path", default="bridge", choices=["bridge", "save", "menu", "offline", "update"])
    p.add_argument("--calls", type=int, default=None)
    p.add_argument("--docs", type=int, default=100)
    p.add_argument("--warmup", type=int, default=5)
    p.add_argument("--before", default=None)
    p.add_argument("--no-floor", action="store_true")
    p.add_argument("--heap", action="store_true")
    return p.parse_args(argv)


ARGS = parse_args(sys.argv[1:])
os.environ.setdefault("ZELVORA_BIN", os.path.join(ARGS.build, "zelvora"))
from harness import Server, Shell, page  # noqa: E402

DEFAULT_CALLS = {"bridge": 1000, "save": 20, "menu": 50, "offline": 0, "update": 20}

# One document: CALLS calls awaited one after another, a report, then a reload.
SOAK = """
<script>
const CALLS = %(calls)d;
const call = %(call)s;
async function soak() {
  for (let i = 0; i < CALLS; i++) await call(i);
  await report('doc', location.href);
  %(next)s
}
window.addEventListener('load', () => setTimeout(soak, 0));
</script>"""

SHELL_CALLS = {
    "bridge": "() => window.__QVA_IPC__.invoke('open_external_url', { url: 'ftp://files.example/x' }).catch(() => null)",
    "save": "(i) => window.__QVA_IPC__.invoke('save_download_bytes', { bytes: [104, 105, 10], filename: 's' + i + '.txt' }).catch(() => null)",
    "menu": "() => window.__QVA_IPC__.invoke('show_web_context_menu', { editable: false }).catch(() => null)",
    "offline": "() => null",
    "update": "() => window.__QVA_IPC__.invoke('check_and_install_update', {}).catch(() => null)",
}
# The floor's page posts as many messages, each answered by the bare window.
FLOOR_CALL = ("() => window.webkit.messageHandlers.echo.postMessage("
              "JSON.stringify({ cmd: 'open_external_url', args: { url: 'ftp://files.example/x' } }))")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NoContent(threading.Thread):
    """An HTTPS update endpoint on the test build's port that answers 204 (no update)."""

    def __init__(self, config):
        super().__init__(daemon=True)
        self.answered = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.answered += 1
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", config["port"]), Handler)
        self.httpd.daemon_threads = True
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(config["server_cert"], config["server_key"])
        self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)

    def run(self):
        self.httpd.serve_forever()


def heap_in_use(shell):
    """Bytes the allocator counts as in use in the process (all arenas and mapped
    blocks), as its malloc_stats prints them on the process's standard error."""
    import subprocess
    mark = len(shell.stderr_lines)
    subprocess.run(["gdb", "-p", str(shell.proc.pid), "-batch", "-ex", "call (void)malloc_stats()"],
                   capture_output=True, check=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        lines = shell.stderr_lines[mark:]
        for i, line in enumerate(lines):
            if line.startswith("Total (incl. mmap)") and i + 2 < len(lines):
                return int(lines[i + 2].split("=")[1])
        time.sleep(0.05)
    raise RuntimeError("no malloc_stats from the process")


def soak(server, shell, docs, warmup, heap=False, after_doc=None):
    """Runs the shell until warmup + docs documents have reported; resident sizes (KiB)
    after the warm-up and at the end, and the heap in use (bytes) when asked."""
    shell.start()
    try:
        for _ in range(warmup):
            server.wait_report("doc")
            if after_doc:
                after_doc()
        start = rss_kib(shell.proc.pid)
        heap_start = heap_in_use(shell) if heap else None
        t = time.monotonic()
        for _ in range(docs):
            server.wait_report("doc")
            if after_doc:
                after_doc()
        end = rss_kib(shell.proc.pid)
        heap_end = heap_in_use(shell) if heap else None
        return start, end, time.monotonic() - t, heap_start, heap_end
    finally:
        shell.stop()


def main():
    calls = ARGS.calls if ARGS.calls is not None else DEFAULT_CALLS[ARGS.path]
    down = "http://127.0.0.1:%d/gone" % closed_port()
    next_doc = "location.reload();"
    if ARGS.path == "offline":
        # Leave for a closed port: the load fails and the shell shows its offline page.
        next_doc = "location.href = %s;" % json.dumps(down)
    routes = {
        "/soak": page("", SOAK % {"calls": calls, "call": SHELL_CALLS[ARGS.path], "next": next_doc}),
        "/floor": page("", SOAK % {"calls": calls, "call": FLOOR_CALL, "next": "location.reload();"}),
    }
    server = Server(routes=routes)
    program = None
    endpoint = None
    if ARGS.path == "update":
        config = json.load(open(os.path.join(ARGS.build, "tests/update_e2e/update_e2e.json")))
        program = config["program"]
        endpoint = NoContent(config)
        endpoint.start()
    runs = [("shell", lambda: Shell(server.origin() + "/soak", program=program))]
    if ARGS.before:
        runs.append(("before", lambda: Shell(server.origin() + "/soak", program=ARGS.before)))
    if not ARGS.no_floor:
        bare = os.path.join(ARGS.build, "bench/startup/bare_webkit")
        runs.append(("floor", lambda: Shell(args=[server.origin() + "/floor", "--echo"], program=bare)))
    print("path %s: %d calls per document, %d documents after %d to warm up"
          % (ARGS.path, calls, ARGS.docs, ARGS.warmup))
    try:
        for name, make in runs:
            shell = make()
            retry = OfflineRetry(shell) if ARGS.path == "offline" and name != "floor" else None
            start, end, secs, heap_start, heap_end = soak(server, shell, ARGS.docs, ARGS.warmup, ARGS.heap, retry)
            heap = ""
            if heap_start is not None:
                heap = "  heap in use %+.2f MiB" % ((heap_end - heap_start) / 2**20)
            print("%-6s %7.1f -> %7.1f MiB  growth %+7.1f MiB  %+7.3f MiB per document%s  (%.0f s)"
                  % (name, start / 1024, end / 1024, (end - start) / 1024, (end - start) / 1024 / ARGS.docs,
                     heap, secs), flush=True)
    finally:
        if endpoint:
            print("the update endpoint answered %d checks with 204" % endpoint.answered)
            endpoint.httpd.shutdown()
        server.stop()


class OfflineRetry:
    """Clicks the offline page's retry button after each document has reported and
    left for the closed port, through X11 like a user, every second and a half until
    the next document reports. The button sits a little below the middle of the view
    (the page centres its column); on the soak page a click there does nothing."""

    def __init__(self, shell):
        self.shell = shell
        self.reported = threading.Event()

    def __call__(self):
        self.reported.set()
        self.reported = threading.Event()
        threading.Thread(target=self._press, args=(self.reported,), daemon=True).start()

    def _press(self, reported):
        import subprocess
        while not reported.wait(1.5) and self.shell.proc.poll() is None:
            win = self.shell.main_window()
            if win:
                _, _, _, width, height = win
                subprocess.run(["xdotool", "mousemove", "--window", win[0], str(width // 2), str(height // 2 + 50),
                                "click", "1"], env=self.shell.env, capture_output=True, timeout=30)


if __name__ == "__main__":
    main()
