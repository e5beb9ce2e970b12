"""Files and links dragged onto the shell from another application.

A real drag: a GTK 4 program (drag_source.py) offers the items as a file manager
does, and xdotool presses on it, moves onto the main window and releases. The page
has a drop zone on its left half and nothing that takes drops on its right half.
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
  report('dropped', { files, types: [...dt.types], token, href: location.href });
});
report('loaded', { token });
</script>
""")


class DragSource:
    """The drag source program, its window moved to the screen's top-left corner."""

    def __init__(self, env, items):
        self.lines = queue.Queue()
        self.proc = subprocess.Popen([GI_PYTHON, SOURCE] + list(items), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.env = env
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

    def drag(self, shell, server, items, point, element):
        """Drags `items` from a new drag source to `point` on the screen, over the
        page's `element`, and releases there; returns once the drop has ended, with
        the page's reports meanwhile."""
        source = DragSource(shell.env, items)
        self.sources.append(source)
        nudge = [0]

        def move(x, y):
            source.xdotool("mousemove", x, y)

        def wiggle(x, y):
            nudge[0] ^= 1
            move(x + nudge[0], y)

        move(100, 100)
        source.xdotool("mousedown", 1)
        try:
            step = [100]

            def start():
                step[0] += 4
                move(step[0], 100)
            source.wait_line("drag-begin", poke=start)
            # On towards the point as a hand would; the page says when the drag is
            # over the element (it reports each dragenter).
            for i in range(1, 5):
                move(step[0] + (point[0] - step[0]) * i // 4, 100 + (point[1] - 100) * i // 4)
            reports = []
            deadline = time.monotonic() + GUARD
            while not any(r["kind"] == "enter" and r["data"]["target"] == element for r in reports):
                if time.monotonic() > deadline:
                    raise AssertionError("the page never saw the drag over #%s: %r" % (element, reports))
                try:
                    reports.append(server.reports.get(timeout=0.2))
                except queue.Empty:
                    wiggle(*point)
        finally:
            source.xdotool("mouseup", 1)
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
        outside = (x + width * 3 // 4, y + height // 2)
        zone = (x + width // 4, y + height // 2)

        cases = [
            # what is dragged, where it is dropped
            ("a file outside the drop zone", [text_path], outside, "outside"),
            ("a link outside the drop zone", [server.origin() + "/elsewhere"], outside, "outside"),
            ("two files on the drop zone", [text_path, binary_path], zone, "zone"),
        ]
        for what, items, point, element in cases:
            with self.subTest(what):
                reports = self.drag(shell, server, items, point, element)
                if element == "zone":
                    dropped, before = self.reports_until(server, "dropped")
                    reports += before
                    # The same document took it, with every byte of both files.
                    self.assertEqual(dropped["token"], token)
                    self.assertEqual(urllib.parse.urlsplit(dropped["href"]).path, "/app")
                    self.assertIn("Files", dropped["types"])
                    self.assertEqual(dropped["files"], [
                        {"name": "报告 1.txt", "size": len(text), "type": "text/plain",
                         "sha256": hashlib.sha256(text).hexdigest()},
                        {"name": "bytes.bin", "size": len(binary), "type": "",
                         "sha256": hashlib.sha256(binary).hexdigest()},
                    ])
                # A drop no zone took is no drop for the page.
                self.assertNotIn("outside", [r["data"]["target"] for r in reports if r["kind"] == "drop-seen"])
        # The page stayed: the drops outside loaded nothing (the zone's drop came
        # from the first document), and the link never reached the server.
        self.assertNotIn("/elsewhere", [r.path for r in server.requests])


if __name__ == "__main__":
    unittest.main()
