#!/usr/bin/env python3
"""A local HTTPS update server for the updater tests and benchmark.

Listens on 127.0.0.1 at a free port and prints that port as the first line of
standard output. Routes:

  /files/<name>     the file <root>/<name>, with Content-Length
  /chunked/<name>   the same file in chunked transfer encoding, without Content-Length
  /status/<code>[/...]  an empty answer with that status
  /endless          a body without end, in chunked transfer encoding
  /longer/<name>    Content-Length half the file's size, then the whole file and
                    more bytes without end
  /stall/<name>     Content-Length and the first KiB of the file, then nothing
  /trickle/<name>?bytes=N&every=S[&chunked=1]
                    the file N bytes (default 1) every S seconds (default 1): a slow
                    loris; with Content-Length, or chunked without it
  anything else     404

Every request line and its headers are appended to the log file as one JSON line.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 1 << 20


def make_handler(root, log_path, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def record(self):
            entry = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
            with log_lock, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

        def file_path(self, name):
            path = os.path.realpath(os.path.join(root, name))
            if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
                return None
            return path

        def empty(self, code):
            self.send_response(code)
            if code not in (204, 304):
                self.send_header("Content-Length", "0")
            self.end_headers()

        def send_file(self, route, path):
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "application/json" if path.endswith(".json") else "application/octet-stream")
            if route == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(size // 2 if route == "longer" else size))
            self.end_headers()
            with open(path, "rb") as f:
                if route == "stall":
                    self.wfile.write(f.read(1024))
                    self.wfile.flush()
                    time.sleep(3600)
                    return
                for block in iter(lambda: f.read(CHUNK), b""):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block) if route == "chunked" else block)
            if route == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            while route == "longer":
                self.wfile.write(b"\x5a" * CHUNK)

        def trickle(self, path, query):
            step = int(query.get("bytes", ["1"])[0])
            every = float(query.get("every", ["1"])[0])
            chunked = query.get("chunked", ["0"])[0] == "1"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(os.path.getsize(path)))
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(step), b""):
                    time.sleep(every)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block) if chunked else block)
                    self.wfile.flush()
            if chunked:
                self.wfile.write(b"0\r\n\r\n")

        def do_GET(self):
            self.record()
            route, _, rest = self.path.lstrip("/").partition("/")
            rest, _, query = rest.partition("?")
            if route == "trickle":
                path = self.file_path(rest)
                if path is None:
                    self.empty(404)
                    return
                try:
                    self.trickle(path, urllib.parse.parse_qs(query))
                except OSError:  # the client gave up
                    pass
                return
            if route == "status":
                self.empty(int(rest.split("/", 1)[0]))
                return
            if route == "endless":
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                block = b"\x5a" * CHUNK
                try:
                    while True:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                except OSError:  # the client gave up
                    return
            if route in ("files", "chunked", "longer", "stall"):
                path = self.file_path(rest)
                if path is None:
                    self.empty(404)
                    return
                try:
                    self.send_file(route, path)
                except OSError:  # the client gave up
                    pass
                return
            self.empty(404)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    handler = make_handler(args.root, args.log, threading.Lock())
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
