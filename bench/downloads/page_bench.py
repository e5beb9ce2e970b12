"""Download saving through the real bridge, from a page, against the engine's floor.

Run by hand (not part of ctest), on a display, with port 8000 free (a private network
namespace keeps other users of the port out of the way):
    cmake --build <build> --target zelvora bare_webkit
    unshare -n sh -c 'ip link set lo up && ZELVORA_BIN=<build>/zelvora \\
        tests/on_display.sh python3 bench/downloads/page_bench.py [runs] [MiB ...]'
(default: 3 runs of 1, 16, 64 and 256 MiB; the floor program is
<build>/bench/startup/bare_webkit, or BARE_WEBKIT). The native part alone, side by
side with a plain write, is native_part.cpp.

Two programs run side by side on pages from 127.0.0.1:8000: the real shell, and the
bare WebKitGTK program with its "sink:" scheme (bare_webkit --sink). For each size and
run, both pages make the same random bytes, then, one after another, each timed on
the page from the call to the answer:
  floor      the bare page posts its Uint8Array with fetch to sink: (the handler reads
             the body to its end and answers a short JSON); of that, "(to sink)" is
             the time from the call to the handler's start (wall clock, in whole ms),
             "(read)" the handler's start to the body's end;
  typed      __QVA_IPC__.invoke('save_download_bytes', {bytes: <Uint8Array>, filename});
  stringify  the shell page's own JSON.stringify({bytes: <plain array>, filename});
  plain      invoke('save_download_bytes', {bytes: <plain array>, filename}).
For the two saves the shell's peak resident size is reset right before the call
(/proc/<pid>/clear_refs, 5) and its resident size read; after the answer its peak
(VmHWM) is read: the difference is the shell's extra peak memory for the save, shown as
a multiple of the file size. Every saved file is checked against the page's SHA-256.
A first, untimed round of 1 MiB warms both programs up. The table shows medians over
the runs (memory: median and largest) and the ratios typed / floor and
plain / stringify; BENCH_RAW=1 also prints every run's figures.
"""

import hashlib
import json
import os
import queue
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
from harness import SHELL, Server, Shell, page  # noqa: E402

BARE = os.environ.get("BARE_WEBKIT", os.path.join(os.path.dirname(os.path.abspath(SHELL)), "bench", "startup",
                                                  "bare_webkit"))

# The page of either program: it fetches jobs from /job?who=<WHO> (long polls that
# come back idle now and then), runs one step each and reports its result.
PAGE_JS = """
<script>
const WHO = '%s';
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
async function timed(call) {
  const t0 = performance.now();
  let answer;
  try {
    answer = { ok: await call() };
  } catch (err) {
    answer = { err: String(err) };
  }
  return { ms: performance.now() - t0, answer: answer };
}
let data = null, array = null;
const save = (bytes, name) => window.__QVA_IPC__.invoke('save_download_bytes', { bytes: bytes, filename: name });
const steps = {
  async make(job) {
    data = array = null;
    data = bytesOf(job.size, job.seed);
    return job.digest ? { digest: hex(await crypto.subtle.digest('SHA-256', data)) } : {};
  },
  async spread() { array = Array.from(data); return {}; },
  floor: async () => Object.assign({ sent: Date.now() }, await timed(() => fetch('sink://localhost/' + data.byteLength, { method: 'POST', body: data })
    .then((r) => r.json()))),
  typed: (job) => timed(() => save(data, job.name)),
  plain: (job) => timed(() => save(array, job.name)),
  async stringify(job) {
    const t0 = performance.now();
    const chars = JSON.stringify({ bytes: array, filename: job.name }).length;
    return { ms: performance.now() - t0, chars: chars };
  },
  async drop() { data = array = null; return {}; },
};
(async function run() {
  await report('ready-' + WHO);
  for (;;) {
    const job = await (await fetch('/job?who=' + WHO, { cache: 'no-store' })).json();
    if (job.step === 'idle') continue;
    let out;
    try {
      out = await steps[job.step](job);
    } catch (err) {
      out = { failed: String(err) };
    }
    await report('done-' + WHO, out);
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


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
    return h.hexdigest(), os.path.getsize(path)


def main():
    args = [int(a) for a in sys.argv[1:]]
    runs = args[0] if args else 3
    sizes = args[1:] or [1, 16, 64, 256]
    jobs = {"shell": queue.Queue(), "floor": queue.Queue()}

    def job_route(handler, request):
        try:
            body = jobs[request.param("who")].get(timeout=20)
        except queue.Empty:
            body = '{"step":"idle"}'
        data = body.encode("utf-8")
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.wfile.write(data)

    server = Server("127.0.0.1", 8000, {"/app": page("<h1>shell</h1>" + PAGE_JS % "shell"),
                                        "/floor": page("<h1>floor</h1>" + PAGE_JS % "floor"),
                                        "/job": job_route})

    def ask(who, step, **job):
        jobs[who].put(json.dumps(dict(job, step=step)))
        out = server.wait_report("done-" + who)
        if "failed" in out:
            raise SystemExit("%s %s failed: %s" % (who, step, out["failed"]))
        return out

    shell = Shell(server.origin() + "/app").start()
    bare = Shell(args=[server.origin() + "/floor", "--sink"], program=BARE)
    try:
        server.wait_report("ready-shell")
        bare.start()
        server.wait_report("ready-floor")
        pid = shell.proc.pid
        folder = os.path.join(shell.home, "Downloads")

        def save(step, size, name, digest):
            """One timed save through the shell: (ms, extra peak bytes); the file checked."""
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            base = status(pid)["VmRSS"]
            out = ask("shell", step, name=name)
            peak = status(pid)["VmHWM"]
            path = os.path.join(folder, name)
            if out["answer"] != {"ok": path}:
                raise SystemExit("%s: unexpected answer %r" % (step, out["answer"]))
            if sha256_file(path) != (digest, size):
                raise SystemExit("%s: the saved file differs from the page's bytes" % step)
            os.remove(path)
            return out["ms"], peak - base

        print("shell pid %d, %d runs each; times in ms (medians), extra peak memory of the shell as a multiple "
              "of the file size (median / largest)" % (pid, runs))
        head = ("MiB", "floor", "(to sink)", "(read)", "typed", "typed/floor", "stringify", "plain", "plain/strfy", "mem typed", "mem plain")
        print("%5s %9s %9s %8s %9s %11s %10s %9s %11s %11s %11s" % head)
        seed = 1
        # One untimed round of 1 MiB first: first calls pay for compiling and set-up.
        for warm_up, mib, rounds in [(True, 1, 1)] + [(False, mib, runs) for mib in sizes]:
            size = mib << 20
            got = {k: [] for k in ("floor", "to sink", "sink read", "typed", "stringify", "plain", "mem typed", "mem plain")}
            for run in range(rounds):
                digest = ask("shell", "make", size=size, seed=seed, digest=True)["digest"]
                ask("floor", "make", size=size, seed=seed)
                seed += 1
                floor = ask("floor", "floor")
                if floor["answer"].get("ok", {}).get("ok") != size:
                    raise SystemExit("floor: unexpected answer %r" % floor["answer"])
                got["floor"].append(floor["ms"])
                got["sink read"].append(floor["answer"]["ok"]["ms"])
                got["to sink"].append(floor["answer"]["ok"]["at"] - floor["sent"])
                ask("floor", "drop")
                ms, extra = save("typed", size, "typed-%d-%d.bin" % (mib, run), digest)
                got["typed"].append(ms)
                got["mem typed"].append(extra / size)
                ask("shell", "spread")
                got["stringify"].append(ask("shell", "stringify", name="plain-%d-%d.bin" % (mib, run))["ms"])
                ms, extra = save("plain", size, "plain-%d-%d.bin" % (mib, run), digest)
                got["plain"].append(ms)
                got["mem plain"].append(extra / size)
                ask("shell", "drop")
            if warm_up:
                continue
            if os.environ.get("BENCH_RAW"):
                print(got)
            med = {k: statistics.median(v) for k, v in got.items()}
            print("%5d %9.1f %9.0f %8.1f %9.1f %11.2f %10.1f %9.1f %11.2f %5.2f/%5.2f %5.2f/%5.2f" % (
                mib, med["floor"], med["to sink"], med["sink read"], med["typed"], med["typed"] / med["floor"], med["stringify"], med["plain"],
                med["plain"] / med["stringify"], med["mem typed"], max(got["mem typed"]), med["mem plain"],
                max(got["mem plain"])))
            sys.stdout.flush()
    finally:
        bare.stop()
        shell.stop()
        server.stop()


if __name__ == "__main__":
    main()
