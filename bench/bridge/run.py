#!/usr/bin/env python3
"""Invoke round trip of the shell's command bridge against the floor: a bare WebKitGTK
page posting the same message to a script-message handler that echoes it back.

Both pages make WARMUP calls, then CALLS timed calls one after another, and report
the median and 99th percentile of the round trip (over groups of a hundred calls: the
page clock is too coarse for one).

    python3 bench/bridge/run.py [build-dir] [rounds] [--before <other zelvora>]
(without a display: DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a python3 ...; port 8000
must be free: unshare -n sh -c 'ip link set lo up; tests/on_display.sh python3 ...').
With --before, another build of the shell (an older one, say) runs in the same rounds,
alternating with the two others, and is reported beside them.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/shell"))
ARGS = sys.argv[1:]
BEFORE = ARGS.pop(ARGS.index("--before") + 1) if "--before" in ARGS else None
if BEFORE:
    ARGS.remove("--before")
BUILD = ARGS[0] if ARGS else os.path.join(os.path.dirname(__file__), "../../build")
os.environ.setdefault("ZELVORA_BIN", os.path.join(BUILD, "zelvora"))
from harness import Server, Shell, page  # noqa: E402

CALLS, WARMUP = 10000, 200

MEASURE = """
<script>
// The page clock is coarse (WebKit rounds it), so calls are timed in groups of
// GROUP and each group gives the mean of its calls.
const GROUP = 100;
async function measure(call) {
  for (let i = 0; i < %(warmup)d; i++) await call();
  const times = [];
  for (let i = 0; i < %(calls)d / GROUP; i++) {
    const t = performance.now();
    for (let j = 0; j < GROUP; j++) await call();
    times.push((performance.now() - t) / GROUP);
  }
  times.sort((a, b) => a - b);
  await report('times', { median: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)] });
}
const args = { url: 'ftp://files.example/x' };
window.addEventListener('load', () => setTimeout(() => measure(%(call)s), 200));
</script>"""

SHELL_CALL = "() => window.__QVA_IPC__.invoke('open_external_url', args).catch(() => null)"
ECHO_CALL = ("() => window.webkit.messageHandlers.echo.postMessage("
             "JSON.stringify({ cmd: 'open_external_url', args: args }))")


def main():
    rounds = int(ARGS[1]) if len(ARGS) > 1 else 3
    server = Server(routes={
        "/shell": page("", MEASURE % {"warmup": WARMUP, "calls": CALLS, "call": SHELL_CALL}),
        "/echo": page("", MEASURE % {"warmup": WARMUP, "calls": CALLS, "call": ECHO_CALL}),
    })
    results = {"shell": [], "before": [], "floor": []} if BEFORE else {"shell": [], "floor": []}
    try:
        for _ in range(rounds):
            bare = os.path.join(BUILD, "bench/startup/bare_webkit")
            programs = [("shell", Shell(server.origin() + "/shell")),
                        ("floor", Shell(args=[server.origin() + "/echo", "--echo"], program=bare))]
            if BEFORE:
                programs.insert(1, ("before", Shell(server.origin() + "/shell", program=BEFORE)))
            for name, shell in programs:
                shell.start()
                results[name].append(server.wait_report("times"))
                shell.stop()
    finally:
        server.stop()
    for name in results:
        med = statistics.median(r["median"] for r in results[name])
        p99 = statistics.median(r["p99"] for r in results[name])
        print("%-6s median %.3f ms  p99 %.3f ms" % (name, med, p99))
    f = statistics.median(r["median"] for r in results["floor"])
    for name in results:
        if name != "floor":
            s = statistics.median(r["median"] for r in results[name])
            print("median ratio %s/floor: %.2f" % (name, s / f))


if __name__ == "__main__":
    main()
