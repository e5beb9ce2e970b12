"""Files dropped on the shell from another application, against the engine's floor:
how soon the page's `drop` comes, how long the page takes to read and hash what it
got, and how long the page waits for the shell's command bridge meanwhile.

Run by hand (not part of ctest), on a display, with port 8000 free (a private network
namespace keeps other users of the port out of the way):
    cmake --build <build> --target zelvora bare_webkit
    unshare -n sh -c 'ip link set lo up && ZELVORA_BIN=<build>/zelvora \\
        tests/on_display.sh python3 bench/drops/run.py [--before <other zelvora>] [--limit <s>] [MiB ...]'
(default sizes: 16, 256 and 1024 MiB; the floor program is <build>/bench/startup/bare_webkit,
or BARE_WEBKIT). With --before, another build of the shell (an older one, say) takes
the same drops, and is reported beside it.

Each size is a new file of random bytes under the temporary folder (in the page cache,
as a file just saved or copied is; deleted at the end). The shell gets it dragged by
a real GTK drag source (tests/shell/drag_source.py) with real X input onto a page
whose whole window is a drop zone. The floor is the bare WebKitGTK program given the
same file through a file input the size of its window (a real click; its file
chooser answers with the file): what the engine itself does with a file a page
reads. Then the shell gets three drops it must refuse: a FIFO nobody writes to,
/dev/zero and /proc/self/environ.

From the first dragenter (the floor: the click) until it is done, the page calls the
bridge every 50 ms (the shell: a refused open_external_url, answered by its main
thread; the floor: a script message its handler echoes) and runs a 50 ms timer of its
own. Per drop it shows:
  drop       seconds from the button's release (the floor: the click) to the page's
             `drop` (the floor: `change`);
  read       seconds the page takes to read the files it got (File.arrayBuffer);
  sha-256    seconds for crypto.subtle.digest over it, and whether it is the file's;
then, for each phase (the drag until the drop, reading, hashing), the longest wait for
a bridge answer and how late the page's own timer came (the page's thread busy,
whatever the shell does), and the shell's processor time from the release to the end.
A refused drop shows the line the shell wrote for it; its page keeps calling for 3 s
after its drop. A drop that has not come within --limit seconds (default 300) is
shown as such, and the program is ended.
"""

import hashlib
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell"))
from harness import SHELL, Server, Shell, page  # noqa: E402
from test_drops import drag  # noqa: E402

BARE = os.environ.get("BARE_WEBKIT", os.path.join(os.path.dirname(os.path.abspath(SHELL)), "bench", "startup",
                                                  "bare_webkit"))

# Both pages: `start()` begins the probes, `handle(files)` reads and hashes the files.
PROBES = """
<script>
const call = %s;
const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
let probing = false, phase = 'drag', longest = {}, lag = {}, answered = 0;
const keep = (table, during, value) => { table[during] = Math.max(table[during] || 0, value); };
const probe = () => {
  if (!probing) return;
  const t = performance.now(), during = phase;
  call().catch(() => null).then(() => { keep(longest, during, performance.now() - t); answered++; });
  setTimeout(probe, 50);
};
const tick = (last) => {
  if (!probing) return;
  const now = performance.now();
  if (last !== undefined) keep(lag, phase, now - last - 50);
  setTimeout(() => tick(now), 50);
};
const start = () => {
  if (probing) return;
  probing = true;
  phase = 'drag';
  longest = {};
  lag = {};
  answered = 0;
  probe();
  tick();
};
const handle = async (files) => {
  const at = Date.now();
  report('drop', { at, files: files.map((f) => ({ name: f.name, size: f.size })) });
  if (!files.length) {
    phase = 'dropped';
    await new Promise((done) => setTimeout(done, 3000));
  } else {
    phase = 'read';
    const t0 = performance.now();
    const buffers = [];
    for (const file of files) buffers.push(await file.arrayBuffer());
    const t1 = performance.now();
    phase = 'hash';
    const digests = [];
    for (const buffer of buffers) digests.push(hex(await crypto.subtle.digest('SHA-256', buffer)));
    const t2 = performance.now();
    report('read', { read: (t1 - t0) / 1000, digest: (t2 - t1) / 1000, digests });
  }
  probing = false;
  await new Promise((done) => setTimeout(done, 200));  // the last calls' answers
  report('done', { longest, lag, answered });
};
addEventListener('load', () => report('loaded'));
</script>
"""

SHELL_PAGE = page(PROBES % "() => window.__QVA_IPC__.invoke('open_external_url', { url: 'ftp://files.example/x' })" + """
<div id='zone' style='position:fixed;inset:0;background:#def'>drop here</div>
<script>
document.addEventListener('dragenter', (e) => { start(); report('enter', { target: e.target.id, at: Date.now() }); }, true);
const zone = document.getElementById('zone');
zone.addEventListener('dragover', (e) => e.preventDefault());
zone.addEventListener('drop', (e) => { e.preventDefault(); handle([...e.dataTransfer.files]); });
</script>""")

FLOOR_PAGE = page(PROBES % "() => window.webkit.messageHandlers.echo.postMessage('ping')" + """
<input id='zone' type='file' style='position:fixed;inset:0;width:100%;height:100%'>
<script>
const zone = document.getElementById('zone');
zone.addEventListener('pointermove', () => report('hovered'), { once: true });
zone.addEventListener('pointerdown', start);
zone.addEventListener('change', () => handle([...zone.files]));
</script>""")


def random_file(folder, mib):
    """A new file of `mib` MiB of random bytes: (its path, its SHA-256)."""
    path = os.path.join(folder, "%d MiB.bin" % mib)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(mib):
            block = os.urandom(1 << 20)
            digest.update(block)
            f.write(block)
    return path, digest.hexdigest()


def cpu(pid):
    """Seconds of processor time process `pid` has used (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def next_report(server, kinds, until):
    while time.monotonic() < until:
        try:
            r = server.reports.get(timeout=max(0.01, min(1, until - time.monotonic())))
        except queue.Empty:
            continue
        if r["kind"] in kinds:
            return r
    return None


def figures_after(server, released, limit):
    """What the page reports once the button is released at `released` (wall clock)."""
    until = time.monotonic() + limit
    dropped = next_report(server, ("drop",), until)
    if not dropped:
        return {"missing": True}
    figures = {"drop": dropped["data"]["at"] / 1000 - released, "files": dropped["data"]["files"]}
    while True:
        r = next_report(server, ("read", "done"), until)
        if not r:
            figures["missing"] = True
            return figures
        figures.update(r["data"])
        if r["kind"] == "done":
            return figures


def drop_on_shell(server, program, path, limit):
    """The figures of one drop of `path` on a new shell (`program`)."""
    shell = Shell(server.origin() + "/app", program=program).start()
    sources = []
    try:
        server.wait_report("loaded")
        _, x, y, width, height = shell.wait_revealed()
        released = []
        drag(sources, shell, server, [path], (100, 100), (x + width // 2, y + height // 2), "zone",
             before_release=lambda: released.append((time.time(), cpu(shell.proc.pid))))
        figures = figures_after(server, released[0][0], limit)
        if not figures.get("missing"):
            figures["cpu"] = cpu(shell.proc.pid) - released[0][1]
        figures["said"] = [line for line in shell.stderr_lines if line.startswith("a dropped file")]
        return figures
    finally:
        for source in sources:
            source.stop()
        shell.stop()


def choose_on_floor(server, path, limit):
    """The figures of the bare engine's page reading `path` from its file input."""
    bare = Shell(args=[server.origin() + "/floor", "--echo", "--choose", path], program=BARE).start()
    try:
        server.wait_report("loaded")
        # The pointer moves over the page until the page sees it (its window shows a
        # moment after it loads), then clicks.
        until, x = time.monotonic() + limit, 400
        while time.monotonic() < until and not next_report(server, ("hovered",), time.monotonic() + 0.5):
            x = 800 - x + 1  # back and forth: each move is a new one
            subprocess.run(["xdotool", "mousemove", str(x), "300"], check=True, env=bare.env)
        clicked = time.time()
        subprocess.run(["xdotool", "click", "1"], check=True, env=bare.env)
        return figures_after(server, clicked, limit)
    finally:
        bare.stop()


def show(name, figures, expected=None):
    if "drop" not in figures:
        print("  %-10s no drop within the limit" % name)
        return
    text = "  %-10s drop %6.2f s" % (name, figures["drop"])
    if "read" in figures:
        right = figures["digests"] == [expected]
        text += "  read %6.2f s  sha-256 %6.2f s (%s)" % (figures["read"], figures["digest"],
                                                       "right" if right else "WRONG")
    elif figures.get("files"):
        text += "  files %r" % figures["files"]
    if figures.get("missing"):
        text += "  (no end within the limit)"
    print(text)
    for phase in ("drag", "dropped", "read", "hash"):
        if phase in figures.get("longest", {}) or phase in figures.get("lag", {}):
            print("             %-8s longest bridge answer %6.0f ms, page's own timer late by %6.0f ms" % (
                phase, figures["longest"].get(phase, 0), figures["lag"].get(phase, 0)))
    if "cpu" in figures:
        print("             the shell's processor time from the release to the end: %.2f s" % figures["cpu"])
    for line in figures.get("said", []):
        print("             " + line)


def main():
    args = sys.argv[1:]
    before = args.pop(args.index("--before") + 1) if "--before" in args else None
    if before:
        args.remove("--before")
    limit = float(args.pop(args.index("--limit") + 1)) if "--limit" in args else 300
    if "--limit" in args:
        args.remove("--limit")
    sizes = [int(a) for a in args] or [16, 256, 1024]
    shells = [("shell", SHELL)] + ([("before", before)] if before else [])
    folder = tempfile.mkdtemp(prefix="zelvora-drop-bench-")
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    server = Server(routes={"/app": SHELL_PAGE, "/floor": FLOOR_PAGE})
    try:
        for mib in sizes:
            path, digest = random_file(folder, mib)
            print("%d MiB" % mib)
            show("floor", choose_on_floor(server, path, limit), digest)
            for name, program in shells:
                show(name, drop_on_shell(server, program, path, limit), digest)
            os.remove(path)
        for what in [fifo, "/dev/zero", "/proc/self/environ"]:
            print(what)
            for name, program in shells:
                show(name, drop_on_shell(server, program, what, limit))
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
