#!/usr/bin/env python3
"""One hostile bridge message against the shell: a page sends a huge request (100 MiB
of `[{},{},...]`, a 100 MiB string, a million keys), then a one-line call a second
later. Reported per shape and sender (a page with the grant, one without): how long
that one-line call took to be answered, and how much the shell's own process grew
(its peak resident size over its size just before the message).

The messages are dispatched to the shell's script world as the page-side API would
(its request event), so that the page pays nothing to build them as values.

    python3 bench/bridge/flood.py [build-dir] [--before <other zelvora>]
(port 8000 and 127.0.0.2 must be free: unshare -n sh -c 'ip link set lo up;
tests/on_display.sh python3 bench/bridge/flood.py')
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/shell"))
ARGS = sys.argv[1:]
BEFORE = ARGS.pop(ARGS.index("--before") + 1) if "--before" in ARGS else None
if BEFORE:
    ARGS.remove("--before")
BUILD = ARGS[0] if ARGS else os.path.join(os.path.dirname(__file__), "../../build")
os.environ.setdefault("ZELVORA_BIN", os.path.join(BUILD, "zelvora"))
from harness import Server, Shell, page  # noqa: E402

SHAPES = {
    "array": "'{\"cmd\":\"open_external_url\",\"args\":{\"url\":[' + '{},'.repeat((100 << 20) / 3) + '{}]}}'",
    "string": "'{\"cmd\":\"open_external_url\",\"args\":{\"url\":\"' + 'x'.repeat(100 << 20) + '\"}}'",
    "keys": "'{\"cmd\":\"open_external_url\",\"args\":{' + "
            "Array.from({ length: 1000000 }, (_, i) => '\"k' + i + '\":0').join(',') + '}}'",
}

FLOOD = """
<script>
window.addEventListener('load', async () => {
  const text = %s;
  await report('ready', text.length);
  document.dispatchEvent(new CustomEvent('qva-ipc-request', { detail: '999999\\n' + text }));
  await new Promise((done) => setTimeout(done, 1000));
  const t = performance.now();
  await window.__QVA_IPC__.invoke('open_external_url', { url: 'ftp://files.example/x' }).catch(() => null);
  await report('answered', performance.now() - t);
});
</script>"""


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run(program, shape, host):
    server = Server(host=host, routes={"/app": page("", FLOOD % SHAPES[shape])})
    shell = Shell(server.origin() + "/app", program=program)
    try:
        shell.start()
        server.wait_report("ready")
        before = status_kib(shell.proc.pid, "VmRSS")
        waited = server.wait_report("answered")
        peak = status_kib(shell.proc.pid, "VmHWM")
        return waited, (peak - before) / 1024
    finally:
        shell.stop()
        server.stop()


def main():
    programs = [("after", os.environ["ZELVORA_BIN"])] + ([("before", BEFORE)] if BEFORE else [])
    for shape in SHAPES:
        for host, who in (("127.0.0.1", "granted"), ("127.0.0.2", "no grant")):
            for name, program in programs:
                waited, grew = run(program, shape, host)
                print("%-6s %-8s %-6s next call answered in %8.1f ms, shell grew %7.1f MB" %
                      (shape, who, name, waited, grew), flush=True)


if __name__ == "__main__":
    main()
