"""How long the shell's main thread stays away while a large download link lands in
a Downloads folder on another file system than the user's cache folder.

Run by hand (not part of ctest), as root (the Downloads folder is a tmpfs in a mount
namespace of the shell's own), on a display, with port 8000 free:
    cmake --build <build> --target zelvora
    ZELVORA_BIN=<build>/zelvora tests/on_display.sh python3 bench/downloads/cross_device.py [MiB] [runs]
(default: 1024 MiB, 3 runs; on_display.sh gives the run a loopback network of its own).

The page clicks a download link to /big.bin (the size announced, bytes from a
repeated random MiB) and meanwhile calls a cheap command through the bridge every
50 ms (a command name the permission tables refuse at once, on the shell's main
thread), timing each call from `invoke` to its answer. The engine writes the file
into the cache folder; once it is complete the shell moves it into the Downloads
folder, which here means copying it. For each run the table shows:
  receive   the time from the click until the engine's part is complete, and the
            longest call wait in that time;
  land      the time from then until the file stands in the Downloads folder under
            its name, and the longest call wait from then until 1 s after it landed;
  calls     how many calls were timed during the run.
Every landed file is checked against the served bytes' SHA-256, then removed.
BENCH_RAW=1 also prints each run's calls that waited more than 100 ms.
"""

import hashlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
from harness import IDENTIFIER, PrivateMounts, Server, Shell, page  # noqa: E402

PAGE_JS = """
<a id='link' download='big.bin' href='/big.bin'>big</a>
<script>
let batch = [];
setInterval(async () => {
  const t0 = performance.now();
  try { await window.__QVA_IPC__.invoke('bench_ping', {}); } catch (_) {}
  batch.push([t0, performance.now() - t0]);
}, 50);
setInterval(() => {
  if (batch.length) { report('waits', batch); batch = []; }
}, 250);
(async function run() {
  for (;;) {
    const r = await fetch('/next', { cache: 'no-store' });
    if (r.status !== 200) continue;
    await r.text();
    report('clicked', performance.now());
    document.getElementById('link').click();
  }
})();
addEventListener('load', () => report('ready', performance.now()));
</script>
"""


def main():
    size = int(sys.argv[1]) << 20 if len(sys.argv) > 1 else 1 << 30
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if not PrivateMounts.available():
        sys.exit("cross_device: needs the right to mount a tmpfs in a mount namespace (root)")
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    for _ in range(size >> 20):
        digest.update(block)
    expected = digest.hexdigest()

    clicks = []

    def nxt(handler, request):
        # Long poll: a click order, or nothing after a while.
        deadline = time.monotonic() + 10
        while not clicks and time.monotonic() < deadline:
            time.sleep(0.02)
        status = 200 if clicks else 204
        if clicks:
            clicks.pop()
        handler.send_response(status)
        handler.send_header("Content-Length", "0")
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()

    def big(handler, request):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        try:
            for _ in range(size >> 20):
                handler.wfile.write(block)
        except OSError:
            pass

    server = Server(routes={"/app": page(PAGE_JS), "/next": nxt, "/big.bin": big})
    shell = Shell(server.origin() + "/app")
    downloads = os.path.join(shell.home, "Downloads")
    mounts = PrivateMounts([(downloads, "%dm" % ((size >> 20) + 256))])
    shell.prefix = mounts.prefix()
    shell.start()
    cache = os.path.join(shell.env["XDG_CACHE_HOME"], IDENTIFIER, "downloads")
    rows = []
    try:
        server.wait_report("ready")
        waits = []

        def drain():
            while not server.reports.empty():
                r = server.reports.get()
                if r["kind"] == "waits":
                    waits.extend(r["data"])
                elif r["kind"] == "clicked":
                    clicked_at.append(r["data"])

        # The window's first frames (software rendering under Xvfb compiles its
        # shaders then) and the spelling dictionaries hold the main thread for a
        # second or so after the page is ready: the runs start once 2 s of calls
        # have all been answered within 50 ms.
        clicked_at = []
        settle = time.monotonic() + 60
        while time.monotonic() < settle:
            waits.clear()
            time.sleep(2.0)
            drain()
            if waits and max(w for _, w in waits) < 50:
                break

        for run in range(runs):
            waits.clear()
            clicked_at = []
            clicks.append(True)
            start = time.monotonic()
            while not clicked_at:
                drain()
                time.sleep(0.01)
            # Page clock = clicked_at[0] + (monotonic - start), to about a frame.
            page_t = lambda mono: clicked_at[0] + (mono - start) * 1000.0  # noqa: E731
            received = landed = None
            found = None
            while landed is None:
                drain()
                now = time.monotonic()
                if received is None:
                    for root, _, files in os.walk(cache):
                        for f in files:
                            if f != "lock" and os.path.getsize(os.path.join(root, f)) >= size:
                                received = now
                    if received is None:
                        names = [n for n in os.listdir(mounts.path(downloads))]
                        if names:
                            received = now  # landed before the part was seen complete
                names = os.listdir(mounts.path(downloads))
                if names:
                    landed, found = now, names[0]
                if time.monotonic() - start > 600:
                    raise SystemExit("cross_device: the download did not land in 600 s")
                time.sleep(0.005)
            time.sleep(1.0)
            drain()
            path = os.path.join(mounts.path(downloads), found)
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for piece in iter(lambda: f.read(1 << 22), b""):
                    h.update(piece)
            if h.hexdigest() != expected:
                raise SystemExit("cross_device: the landed file differs from the served bytes")
            os.unlink(path)
            if os.environ.get("BENCH_RAW"):
                print("  waits over 100 ms (ms after the click, ms):",
                      [(round(t - clicked_at[0]), round(w)) for t, w in waits if w > 100])
            in_receive = [w for t, w in waits if t <= page_t(received)]
            in_land = [w for t, w in waits if t + w >= page_t(received) and t <= page_t(landed + 1.0)]
            rows.append({
                "receive_s": received - start, "receive_max_ms": max(in_receive, default=0.0),
                "land_s": landed - received, "land_max_ms": max(in_land, default=0.0), "calls": len(waits),
            })
            print("run %d: receive %.2f s (longest wait %.0f ms), land %.2f s (longest wait %.0f ms), %d calls" % (
                run + 1, rows[-1]["receive_s"], rows[-1]["receive_max_ms"], rows[-1]["land_s"],
                rows[-1]["land_max_ms"], rows[-1]["calls"]), flush=True)
    finally:
        shell.stop()
        mounts.close()
        server.stop()
    print("\n%s, %d MiB, %d runs: median receive %.2f s, median land %.2f s; longest call wait while landing: "
          "median %.0f ms, largest %.0f ms; while receiving: largest %.0f ms" % (
              os.path.basename(shell.program), size >> 20, runs,
              statistics.median(r["receive_s"] for r in rows), statistics.median(r["land_s"] for r in rows),
              statistics.median(r["land_max_ms"] for r in rows), max(r["land_max_ms"] for r in rows),
              max(r["receive_max_ms"] for r in rows)))


if __name__ == "__main__":
    main()
