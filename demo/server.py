#!/usr/bin/env python3
"""A small stand-in for the Zelvora web application, for running and testing the shell.

    python3 demo/server.py [--host 127.0.0.1] [--port 8000]

Routes:
    /app, /app/, /app/course   the application page (any query, e.g. desktop_boot=...)
    /app/cache-reset           clears the page's own storage, then returns to ?redirect=
    anything else              404

Standard library only. Prints "listening on http://HOST:PORT" once the socket is
bound (port 0 picks a free port and prints it), logs one line per request to
stderr, and stops cleanly on SIGTERM or SIGINT.
"""

import argparse
import errno
import http.server
import json
import os
import signal
import socket
import sys
import threading
from urllib.parse import parse_qsl, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))

APP_PATHS = frozenset({"/app", "/app/", "/app/course"})
CACHE_RESET_PATH = "/app/cache-reset"
DEFAULT_REDIRECT = "/app"
REDIRECT_MARKER = '"__DEMO_REDIRECT__"'

NOT_FOUND_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>404</title></head>
<body style="font:14px/1.6 sans-serif;color:#334155;padding:32px">
<h1 style="font-size:18px">404 页面不存在</h1><p><a href="/app">返回应用</a></p>
</body></html>
"""


def safe_redirect(value):
    """Returns `value` when it is a path on this origin, else the app's home.

    Only an absolute path is accepted. "//host" and "/\\host" would be read by a
    browser as another origin, and tabs or line breaks are silently dropped by
    URL parsers (so "/\\t/host" becomes "//host"); all of these are refused.
    """
    if not isinstance(value, str) or not value.startswith("/"):
        return DEFAULT_REDIRECT
    if value[1:2] in ("/", "\\"):
        return DEFAULT_REDIRECT
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
        return DEFAULT_REDIRECT
    return value


def redirect_from_query(query):
    """The validated `redirect` of a cache-reset query; the first pair wins."""
    for key, value in parse_qsl(query, keep_blank_values=True):
        if key == "redirect":
            return safe_redirect(value)
    return DEFAULT_REDIRECT


def script_string(value):
    """A JSON string literal that is safe inside an inline <script> element."""
    return (json.dumps(value, ensure_ascii=True)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


def load_page(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read().decode("utf-8")


class DemoHandler(http.server.BaseHTTPRequestHandler):
    server_version = "ZelvoraDemo/1.0"
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self._respond(send_body=True)

    def do_HEAD(self):
        self._respond(send_body=False)

    def _respond(self, send_body):
        parts = urlsplit(self.path)
        if parts.path in APP_PATHS:
            status, body = 200, self.server.pages["app.html"]
        elif parts.path == CACHE_RESET_PATH:
            target = redirect_from_query(parts.query)
            status = 200
            body = self.server.pages["cache-reset.html"].replace(
                REDIRECT_MARKER, script_string(target), 1)
        else:
            status, body = 404, NOT_FOUND_PAGE
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))


class DemoServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family):
        self.address_family = family
        # Pages are read once, so a broken checkout fails at start, not per request.
        self.pages = {name: load_page(name) for name in ("app.html", "cache-reset.html")}
        super().__init__(address, DemoHandler)


def make_server(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return DemoServer((host, port), family)


def display_url(server, host):
    port = server.server_address[1]
    shown = "[%s]" % host if ":" in host else host
    return "http://%s:%d" % (shown, port)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Zelvora demo web application")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args(argv)

    try:
        server = make_server(args.host, args.port)
    except OSError as error:
        # One line, not a traceback: the usual cause is another server on the port.
        reason = "is already in use" if error.errno == errno.EADDRINUSE else "cannot be opened: %s" % error.strerror
        print("demo: %s port %d %s" % (args.host, args.port, reason), file=sys.stderr, flush=True)
        return 1

    def stop(*_):
        # shutdown() waits for serve_forever() to return, so it cannot run on
        # the thread that is serving; hand it to a helper thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    print("listening on %s" % display_url(server, args.host), flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
