"""Files and links dragged onto the shell from another application.

A real drag: a GTK 4 program (drag_source.py) offers the items as a file manager
does, and xdotool presses on it, moves onto the main window and releases. The page
has a drop zone on its left half and nothing that takes drops on its right half,
where a card of its own can be dragged (a drag that starts in the page).
"""

import hashlib
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import GUARD, ShellTest, page

# The drag source needs the system's Python, which has the GTK bindings.
GI_PYTHON = os.environ.get("ZELVORA_GI_PYTHON", "/usr/bin/python3")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")

PAGE = page("""
<div id='zone' style='position:fixed;left:0;top:0;width:50%;height:100%;background:#def'>drop here</div>
<div id='outside' style='position:fixed;left:50%;top:0;width:50%;height:100%'>not here</div>
<div id='card' draggable='true' style='position:fixed;left:60%;top:5%;width:20%;height:20%;background:#fc9'>card</div>
<script>
const token = String(Math.random());
const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
const read = (file) => new Promise((resolve, reject) => {
  const reader = new FileReader();
  reader.onload = () => resolve(reader.result);
  reader.onerror = () => reject(reader.error);
  reader.readAsArrayBuffer(file);
});
document.addEventListener('dragenter', (e) => report('enter', { target: e.target.id }), true);
const card = document.getElementById('card');
card.addEventListener('dragstart', (e) => { e.dataTransfer.setData('text/plain', 'card-7'); report('dragstart'); });
document.addEventListener('drop', (e) => report('drop-seen', { target: e.target.id }), true);
const zone = document.getElementById('zone');
zone.addEventListener('dragover', (e) => e.preventDefault());
zone.addEventListener('drop', async (e) => {
  e.preventDefault();
  const dt = e.dataTransfer;
  const files = [];
  for (const file of dt.files)
    files.push({ name: file.name, size: file.size, type: file.type,
                 sha256: hex(await crypto.subtle.digest('SHA-256', await read(file))) });
  report('dropped', { files, types: [...dt.types], text: dt.getData('text/plain'), trusted: e.isTrusted,
                      token, href: location.href });
});
report('loaded', { token });
</script>
""")


class DragSource:
    """The drag source program, its window moved to the screen's top-left corner."""

    def __init__(self, env, items):
        self.lines = queue.Queue()
        self.env = env
        self.proc = subprocess.Popen([GI_PYTHON, SOURCE] + list(items), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line("ready")
        wid = self.xdotool("search", "--sync", "--name", "^zelvora drag source$").split()[0]
        self.xdotool("windowmove", "--sync", wid, 0, 0)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], check=True, capture_output=True, text=True,
                              env=self.env).stdout

    def wait_line(self, start, poke=None):
        """The next line starting with `start`; `poke` runs while none has come."""
        deadline = time.monotonic() + GUARD
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if poke:
                    poke()
                continue
            if line is None:
                raise AssertionError("the drag source ended before saying %r" % start)
            if line.startswith(start):
                return line
        raise AssertionError("the drag source never said %r" % start)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class FileDropTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="zelvora-drops-")
        self.sources = []

    def tearDown(self):
        for s in self.sources:
            s.stop()
        super().tearDown()
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def reports_until(self, server, kind, accept=lambda data: True):
        """Reports up to the first of `kind` that `accept` takes: (that one, all before it)."""
        seen = []
        while True:
            try:
                r = server.reports.get(timeout=GUARD)
            except queue.Empty:
                raise AssertionError("the page reported no %r; before: %r" % (kind, seen))
            if r["kind"] == kind and accept(r["data"]):
                return r["data"], seen
            seen.append(r)

    def pull(self, server, reports, wanted, what, poke):
        """Takes the page's reports into `reports` until one is `wanted`; `poke`
        runs whenever none is waiting."""
        deadline = time.monotonic() + GUARD
        while not any(wanted(r) for r in reports):
            if time.monotonic() > deadline:
                raise AssertionError("the page never reported %s: %r" % (what, reports))
            try:
                reports.append(server.reports.get(timeout=0.2))
            except queue.Empty:
                poke()

    def drag(self, shell, server, items, press, point, element):
        """Presses at `press` (on a new drag source offering `items`, or in the page
        when there are none), drags to `point` on the screen until the page sees the
        drag over its `element`, and releases; returns once the drop has ended, with
        the page's reports meanwhile."""
        source = DragSource(shell.env, items) if items else None
        if source:
            self.sources.append(source)
        at = list(press)

        def move(x, y):
            shell.xdotool("mousemove", x, y)

        def step():  # a little further, until the drag begins
            at[0] += 4
            move(*at)
        nudge = [0]

        def wiggle():  # the pointer moving on the spot: each move is a new dragover
            nudge[0] ^= 1
            move(point[0] + nudge[0], point[1])

        reports = []
        move(*press)
        shell.xdotool("mousedown", 1)
        try:
            if source:
                source.wait_line("drag-begin", poke=step)
            else:
                self.pull(server, reports, lambda r: r["kind"] == "dragstart", "a dragstart", step)
            # On towards the point as a hand would; the page reports each dragenter.
            for i in range(1, 5):
                move(at[0] + (point[0] - at[0]) * i // 4, at[1] + (point[1] - at[1]) * i // 4)
            self.pull(server, reports, lambda r: r["kind"] == "enter" and r["data"]["target"] == element,
                      "the drag over #" + element, wiggle)
        finally:
            shell.xdotool("mouseup", 1)
        if source:
            source.wait_line("drag-end")
        return reports

    def test_drops(self):
        text = "第一行 first line\nsecond line\n".encode("utf-8")
        binary = bytes(range(256)) * 64 + os.urandom(4099)
        text_path = self.write("报告 1.txt", text)
        binary_path = self.write("bytes.bin", binary)
        server = self.serve({"/app": PAGE, "/elsewhere": page("elsewhere")})
        shell = self.shell(server.origin() + "/app")
        token = server.wait_report("loaded")["token"]
        _, x, y, width, height = shell.wait_revealed()
        source = (100, 100)  # the drag source's window
        outside = (x + width * 3 // 4, y + height // 2)
        zone = (x + width // 4, y + height // 2)
        two_files = [
            {"name": "报告 1.txt", "size": len(text), "type": "text/plain", "sha256": hashlib.sha256(text).hexdigest()},
            {"name": "bytes.bin", "size": len(binary), "type": "", "sha256": hashlib.sha256(binary).hexdigest()},
        ]

        cases = [
            # what, what is dragged, from, to, over, what the zone's drop holds
            ("a file outside the drop zone", [text_path], source, outside, "outside", None),
            ("a link outside the drop zone", [server.origin() + "/elsewhere"], source, outside, "outside", None),
            ("two files on the drop zone", [text_path, binary_path], source, zone, "zone",
             {"files": two_files, "text": "", "trusted": False}),
            # (A drag that starts in the page stays the engine's. The engine's own drag,
            # driven by xdotool on a bare X server, starts only some of the time, so it
            # is no test here.)
        ]
        for what, items, press, point, element, expected in cases:
            with self.subTest(what):
                reports = self.drag(shell, server, items, press, point, element)
                if expected:
                    dropped, before = self.reports_until(server, "dropped")
                    reports += before
                    # The same document took it, with every byte of the files.
                    self.assertEqual(dropped.pop("token"), token)
                    self.assertEqual(urllib.parse.urlsplit(dropped.pop("href")).path, "/app")
                    self.assertEqual("Files" in dropped.pop("types"), bool(expected["files"]))
                    self.assertEqual(dropped, expected)
                # A drop no zone took is no drop for the page.
                self.assertNotIn("outside", [r["data"]["target"] for r in reports if r["kind"] == "drop-seen"])
        # The page stayed: the drops outside loaded nothing (the zone's drops came
        # to the first document), and the link never reached the server.
        self.assertNotIn("/elsewhere", [r.path for r in server.requests])

if __name__ == "__main__":
    unittest.main()
