"""Download saving through the real bridge, from a page, with the shell's peak memory.

Run by hand (not part of ctest), on a display, with port 8000 free (a private network
namespace keeps other users of the port out of the way):
    cmake --build <build> --target zelvora downloads_native_bench
    unshare -n sh -c 'ip link set lo up && ZELVORA_BIN=<build>/zelvora \\
        tests/on_display.sh python3 bench/downloads/page_bench.py [runs]'      (default: 3 runs)
The native part alone, side by side with a plain write, is native_part.cpp.

The real shell program starts on a page at 127.0.0.1:8000. For 1, 16 and 64 MiB the
page makes random bytes, turns them into a plain array, and times
`__QVA_IPC__.invoke('save_download_bytes', {bytes, filename})` from the call to the
resolved promise (page-to-answer: JSON text on the page, transport, parse, write,
answer). Right before each call the shell's peak resident size is reset
(/proc/<pid>/clear_refs, 5) and its resident size read; after the answer its peak
(VmHWM) is read again: the difference is the shell's extra peak memory for the save,
compared with JSON text size + 2 x file size. The page also hashes its bytes, and the
saved file is checked against that hash. Separately, the same bytes are written with
a plain file write, the floor for the native part.
"""

import hashlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
from harness import GUARD, Server, Shell, page  # noqa: E402

PAGE_JS = """
<script>
function bytesOf(size, seed) {
  const out = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 255;
  }
  return out;
}
function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}
(async function run() {
  await report('ready');
  for (;;) {
    const job = await (await fetch('/job', { cache: 'no-store' })).json();
    const data = bytesOf(job.size, job.seed);
    const digest = hex(await crypto.subtle.digest('SHA-256', data));
    const array = Array.from(data);
    await report('made', { digest: digest });
    await fetch('/go', { cache: 'no-store' });
    const t0 = performance.now();
    let answer;
    try {
      answer = { ok: await window.__QVA_IPC__.invoke('save_download_bytes', { bytes: array, filename: job.name }) };
    } catch (err) {
      answer = { err: String(err) };
    }
    const ms = performance.now() - t0;
    await report('saved', { ms: ms, answer: answer, json: JSON.stringify({ cmd: 'save_download_bytes',
      args: { bytes: array, filename: job.name } }).length });
  }
})();
</script>
"""


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def plain_write_ms(path, data):
    t0 = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.close(fd)
    return (time.perf_counter() - t0) * 1000


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    import queue
    jobs, go = queue.Queue(), queue.Queue()

    def respond(handler, body, ctype="application/json"):
        data = body.encode("utf-8")
        handler.send_response(200)
        handler.send_header("Content-Type", ctype)
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.wfile.write(data)

    def job_route(handler, request):
        respond(handler, jobs.get(timeout=GUARD * 10))

    def go_route(handler, request):
        go.get(timeout=GUARD * 10)
        respond(handler, "{}")

    server = Server("127.0.0.1", 8000, {"/app": page("<h1>bench</h1>" + PAGE_JS), "/job": job_route, "/go": go_route})
    shell = Shell(server.origin() + "/app").start()
    try:
        server.wait_report("ready")
        pid = shell.proc.pid
        folder = os.path.join(shell.home, "Downloads")
        print("shell pid %d, %d runs each; times in ms, memory in MiB" % (pid, runs))
        print("%5s %9s %12s %10s %10s %12s %12s" % ("MiB", "JSON MB", "page->answer", "plain", "extra peak",
                                                    "JSON+2xfile", "peak/budget"))
        seed = 1
        for mib in (1, 16, 64):
            size = mib << 20
            times, plains, extras = [], [], []
            json_size = 0
            for run in range(runs):
                name = "bench-%d-%d.bin" % (mib, run)
                import json
                jobs.put(json.dumps({"size": size, "seed": seed, "name": name}))
                seed += 1
                made = server.wait_report("made")
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")
                base = status(pid)["VmRSS"]
                go.put(True)
                saved = server.wait_report("saved")
                peak = status(pid)["VmHWM"]
                path = os.path.join(folder, name)
                if saved["answer"] != {"ok": path}:
                    raise SystemExit("unexpected answer: %r" % saved["answer"])
                with open(path, "rb") as f:
                    data = f.read()
                if len(data) != size or hashlib.sha256(data).hexdigest() != made["digest"]:
                    raise SystemExit("the saved file differs from the page's bytes")
                plains.append(plain_write_ms(os.path.join(folder, "plain-" + name), data))
                os.remove(path)
                os.remove(os.path.join(folder, "plain-" + name))
                times.append(saved["ms"])
                extras.append(peak - base)
                json_size = saved["json"]
            budget = json_size + 2 * size
            extra = max(extras)
            print("%5d %9.1f %12.1f %10.2f %10.1f %12.1f %12.2f" % (
                mib, json_size / 1e6, statistics.median(times), statistics.median(plains), extra / 2**20,
                budget / 2**20, extra / budget))
            sys.stdout.flush()
    finally:
        shell.stop()
        server.stop()


if __name__ == "__main__":
    main()
