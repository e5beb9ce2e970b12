#!/usr/bin/env python3
"""Start-up over a slow network: start to loaded page, shell against the floor.

On loopback every connection and name lookup is instant, so a start-up that waits
on the network in series looks as fast as one that overlaps it. This benchmark puts
the latency back, on this machine only:

  - a name, app.bench.test, resolved by a small UDP name server on 127.0.0.53 that
    answers every question DELAY ms after it arrives (a private network and mount
    namespace, with its own loopback and a resolv.conf pointing there);
  - a delaying proxy on 127.0.0.2:8000 in front of the page's server: the first
    byte of each response reaches the client no sooner than DELAY ms after its
    request (one round trip), and on a new connection no sooner than 2 x DELAY
    after the connection was made (the TCP handshake's round trip first). A probe
    that only connects and sends nothing sees no delay: a user-space proxy cannot
    hold back the kernel's handshake, so a serial probe costs one round trip less
    here than on a real network.

The page (/app) loads a style sheet and a script from the same host and, on its
load event, reports to a server on 127.0.0.1:9100 (no name, no delay). Start to
loaded is the report's arrival, counted from the process start. Also reported: when
the first window of any size is mapped (the shell's loading window; the bare
window's and chromium's only window) and when the main window is mapped.

Contenders, run in turns (one round = each contender once, the order rotating):
  shell      the shell (build/zelvora), or each --shell NAME=COMMAND
  bare       a bare WebKitGTK window (build/bench/startup/bare_webkit): the floor
  chromium   chromium --app (when installed; --no-chromium leaves it out)
Each contender keeps its own profile (home folder) across its runs, warmed by one
run that is not counted; every response is no-store, so nothing comes from a cache.

    python3 bench/startup/network.py [--build DIR] [--rounds N] [--delays 0,50,100]
                                     [--shell NAME=COMMAND ...] [--no-chromium] [--log DIR]

Needs root (for the namespaces) and Xvfb. Prints one table per delay: medians of
each contender, the ratio of its median to the bare window's, and the median of its
runs' ratios to the bare window's run of the same round ("paired": steadier on a
machine whose load changes from minute to minute).
"""

import argparse
import http.server
import os
import shlex
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import asyncio

HOST = "app.bench.test"
HOST_ADDRESS = "127.0.0.2"
PROXY_PORT = 8000
ORIGIN = ("127.0.0.1", 8001)
REPORT = ("127.0.0.1", 9100)
RESOLVER = "127.0.0.53"
GUARD = 60  # seconds one run may take before it counts as failed

PAGE = """<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>Zelvora</title>
<link rel="stylesheet" href="/app/style.css"><script src="/app/app.js"></script></head>
<body><h1>Zelvora</h1><p id="state">loading</p>
<script>addEventListener('load', function () {
  document.getElementById('state').textContent = window.benchScript ? 'ready' : 'no script';
  fetch('http://127.0.0.1:9100/loaded', { mode: 'no-cors' }).catch(function () {});
});</script></body></html>
"""
STYLE = "body { font: 16px sans-serif; color: #234; background: #fff; margin: 40px; } h1 { color: #36b82a; }\n"
SCRIPT = "window.benchScript = true;\n"


# --- the network -----------------------------------------------------------------------

class Delay:
    """The current delay in seconds, changed between cases."""
    seconds = 0.0


def dns_answer(query):
    """The answer to one DNS query: A of HOST is HOST_ADDRESS, any other question
    about HOST has no data, every other name does not exist."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack(">HHH", query[:6])
    if qdcount != 1:
        return None
    pos, labels = 12, []
    while pos < len(query) and query[pos]:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace").lower())
        pos += 1 + n
    question_end = pos + 5
    if question_end > len(query):
        return None
    qtype, _ = struct.unpack(">HH", query[pos + 1:question_end])
    name = ".".join(labels)
    known = name == HOST
    answers = b""
    if known and qtype == 1:
        answers = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(HOST_ADDRESS)
    rcode = 0 if known else 3
    header = struct.pack(">HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, 1 if answers else 0, 0, 0)
    return header + query[12:question_end] + answers


def serve_dns():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((RESOLVER, 53))

    def answer_later(data, peer, at):
        reply = dns_answer(data)
        if reply is None:
            return
        left = at + Delay.seconds - time.monotonic()
        if left > 0:
            time.sleep(left)
        sock.sendto(reply, peer)

    def loop():
        while True:
            data, peer = sock.recvfrom(4096)
            threading.Thread(target=answer_later, args=(data, peer, time.monotonic()), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-request is normal here


def serve_origin():
    routes = {"/app": ("text/html; charset=utf-8", PAGE), "/app/style.css": ("text/css", STYLE),
              "/app/app.js": ("text/javascript", SCRIPT)}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            kind, text = routes.get(self.path.split("?")[0], ("text/plain", None))
            data = (text if text is not None else "not found").encode("utf-8")
            self.send_response(200 if text is not None else 404)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

    server = QuietServer(ORIGIN, Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


class Reports:
    """Arrivals of the page's load report, on CLOCK_MONOTONIC."""
    cond = threading.Condition()
    arrivals = []


def serve_reports():
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            at = time.monotonic()
            with Reports.cond:
                Reports.arrivals.append(at)
                Reports.cond.notify_all()
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = QuietServer(REPORT, Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


async def proxy_connection(reader, writer):
    accepted = time.monotonic()
    try:
        up_reader, up_writer = await asyncio.open_connection(*ORIGIN)
    except OSError:
        writer.close()
        return
    state = {"request_at": None, "first": True}

    async def pump(source, sink, before_writing):
        while data := await source.read(65536):
            await before_writing()
            sink.write(data)
            await sink.drain()

    async def note_request():
        if state["request_at"] is None:
            state["request_at"] = time.monotonic()

    async def hold_response():
        if state["request_at"] is not None:
            # The first byte of a response: one round trip after its request, two
            # after the connection was made for a connection's first.
            due = accepted + 2 * Delay.seconds if state["first"] else state["request_at"] + Delay.seconds
            state["first"] = False
            state["request_at"] = None
            left = due - time.monotonic()
            if left > 0:
                await asyncio.sleep(left)

    async def client_to_origin():
        try:
            await pump(reader, up_writer, note_request)
            up_writer.write_eof()
        except OSError:
            pass

    async def origin_to_client():
        try:
            await pump(up_reader, writer, hold_response)
        except OSError:
            pass
        finally:
            writer.close()

    await asyncio.gather(client_to_origin(), origin_to_client())
    up_writer.close()


def serve_proxy():
    ready = threading.Event()

    def run():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        loop.run_until_complete(asyncio.start_server(proxy_connection, HOST_ADDRESS, PROXY_PORT))
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait()


# --- the runs ----------------------------------------------------------------------------

def session_alive(sid):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # the session id (after state, ppid, pgrp)
            return True
    return False


def run_once(build, argv, env, log=None):
    """Starts argv under window_times; returns (loaded ms, first window ms, main window ms).
    With `log`, the program's standard error goes to that file, after a first line
    "start <CLOCK_MONOTONIC seconds>"."""
    with Reports.cond:
        seen = len(Reports.arrivals)
    watcher = subprocess.Popen([os.path.join(build, "bench/startup/window_times")] + argv, env=env,
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               stderr=log or subprocess.DEVNULL,
                               text=True, start_new_session=True)
    times = {}
    got = threading.Condition()

    def read():
        for line in watcher.stdout:
            key, value = line.split()
            with got:
                times[key] = float(value)
                got.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    loaded = None
    with Reports.cond:
        Reports.cond.wait_for(lambda: len(Reports.arrivals) > seen, GUARD)
        if len(Reports.arrivals) > seen:
            loaded = Reports.arrivals[seen]
    with got:
        # The main window: the shell maps it at its load, chromium before.
        got.wait_for(lambda: "wide" in times, 10)
    os.killpg(watcher.pid, signal.SIGTERM)
    watcher.wait()
    reader.join()
    # Every process of the run has gone before the next starts.
    deadline = time.monotonic() + 20
    while session_alive(watcher.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if session_alive(watcher.pid):
        os.killpg(watcher.pid, signal.SIGKILL)
        while session_alive(watcher.pid):
            time.sleep(0.05)
    if log:
        log.write(("start %.6f\n" % times.get("start", 0)).encode())
        log.close()
    if loaded is None or "start" not in times:
        return None
    start = times["start"]
    return (loaded - start) * 1000, times.get("first", float("nan")), times.get("wide", float("nan"))


def contenders(args, work):
    url = "http://%s:%d/app" % (HOST, PROXY_PORT)
    base = {k: v for k, v in os.environ.items() if k != "QVA_VIMBEL_DESKTOP_URL"}
    base["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    found = []

    def home(name):
        path = os.path.join(work, name)
        os.makedirs(os.path.join(path, "run"), mode=0o700, exist_ok=True)
        env = dict(base, HOME=path, XDG_CONFIG_HOME=path + "/.config", XDG_DATA_HOME=path + "/.local/share",
                   XDG_CACHE_HOME=path + "/.cache", XDG_RUNTIME_DIR=path + "/run")
        return path, env

    shells = args.shell or ["shell=" + os.path.join(args.build, "zelvora")]
    for spec in shells:
        name, command = spec.split("=", 1)
        _, env = home(name)
        env["QVA_VIMBEL_DESKTOP_URL"] = url
        found.append((name, shlex.split(command), env))
    _, env = home("bare")
    found.append(("bare", [os.path.join(args.build, "bench/startup/bare_webkit"), url], env))
    chromium = None if args.no_chromium else next(
        (p for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser") if os.path.exists(p)), None)
    if chromium:
        path, env = home("chromium")
        found.append(("chromium", [chromium, "--no-sandbox", "--app=" + url, "--user-data-dir=" + path + "/profile",
                                   "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                                   "--disable-background-networking", "--window-size=1440,960"], env))
    return found


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "../../build"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--delays", default="0,50,100")
    parser.add_argument("--shell", action="append",
                        help="NAME=COMMAND, a shell to compare (a command line: 'env X=1 prog' works); repeatable")
    parser.add_argument("--log", help="a folder for each run's standard error, <name>-<delay>-<round>.log")
    parser.add_argument("--no-chromium", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.log:
        args.log = os.path.abspath(args.log)
        os.makedirs(args.log, exist_ok=True)

    if os.environ.get("ZELVORA_BENCH_NETNS") != "1":
        # A network and mount namespace of our own: its own loopback, its own resolv.conf.
        os.execvp("unshare", ["unshare", "-n", "-m", "--propagation", "private", "env", "ZELVORA_BENCH_NETNS=1",
                              sys.executable] + sys.argv)
    if os.environ.get("ZELVORA_BENCH_NETNS") == "1" and not os.environ.get("ZELVORA_BENCH_READY"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # The host's address on loopback. It also stands in for a network address:
        # glibc's AI_ADDRCONFIG counts every IPv4 address but 127.0.0.1, and without
        # one it answers GLib's IPv4 lookups "no such name" before asking anyone.
        subprocess.run(["ip", "addr", "add", HOST_ADDRESS + "/8", "dev", "lo"], check=True)
        conf = tempfile.NamedTemporaryFile("w", prefix="resolv-", suffix=".conf", delete=False)
        conf.write("nameserver %s\noptions attempts:1 timeout:5\n" % RESOLVER)
        conf.close()
        subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
        os.environ["ZELVORA_BENCH_READY"] = "1"
        if not os.environ.get("DISPLAY"):
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
            os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable] + sys.argv)

    serve_dns()
    serve_origin()
    serve_reports()
    serve_proxy()
    resolved = socket.getaddrinfo(HOST, PROXY_PORT, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
    assert resolved == HOST_ADDRESS, resolved

    with open("/proc/loadavg") as f:
        print("load average at start: " + " ".join(f.read().split()[:3]), flush=True)
    work = tempfile.mkdtemp(prefix="zelvora-bench-net-")
    runners = contenders(args, work)
    Delay.seconds = 0
    for name, argv, env in runners:  # warm each profile once, not counted
        if run_once(args.build, argv, env) is None:
            print("%s: the page never reported its load" % name, file=sys.stderr)
    for delay_ms in [int(d) for d in args.delays.split(",")]:
        Delay.seconds = delay_ms / 1000
        results = {name: [] for name, _, _ in runners}
        for round_index in range(args.rounds):
            shift = round_index % len(runners)
            for name, argv, env in runners[shift:] + runners[:shift]:
                log = open(os.path.join(args.log, "%s-%d-%d.log" % (name, delay_ms, round_index)), "wb") \
                    if args.log else None
                outcome = run_once(args.build, argv, env, log)
                if outcome is None:
                    print("%s at %d ms: the page never reported its load" % (name, delay_ms), file=sys.stderr)
                else:
                    results[name].append((round_index,) + outcome)
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print("\ndelay %d ms (%d rounds, load average %s); medians in ms from start" % (delay_ms, args.rounds, load))
        print("%-14s %9s %9s %9s %13s %13s" % ("", "loaded", "x bare", "paired", "first window", "main window"))
        bare_rows = {r[0]: r[1] for r in results["bare"]}
        bare = statistics.median(bare_rows.values()) if bare_rows else float("nan")
        for name, _, _ in runners:
            rows = results[name]
            if not rows:
                print("%-14s %9s" % (name, "-"))
                continue
            loaded = statistics.median(r[1] for r in rows)
            # Each run against the bare window's run of the same round: the load on
            # the machine changes more between rounds than within one.
            paired = [r[1] / bare_rows[r[0]] for r in rows if r[0] in bare_rows]
            print("%-14s %9.0f %9.2f %9.2f %13.0f %13.0f" % (
                name, loaded, loaded / bare, statistics.median(paired) if paired else float("nan"),
                statistics.median(r[2] for r in rows), statistics.median(r[3] for r in rows)), flush=True)
        raw = {name: [round(r[1]) for r in rows] for name, rows in results.items()}
        print("loaded, each run: %s" % raw, flush=True)


if __name__ == "__main__":
    main()
