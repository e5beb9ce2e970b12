"""save_download_bytes through the real shell: a page on a granted origin sends the
bytes over the command bridge, the shell writes them into the Downloads folder of
its private home, and the page reports the answer."""

import json
import os
import queue
import time
import unittest

from harness import GUARD, ShellTest, page

# The control page runs the commands that the test queues at /next, one at a time,
# and reports each answer as "answer". `raw` sends a typed array (a raw body).
CONTROL_JS = """
<script>
(async function run() {
  for (;;) {
    let item;
    try {
      const r = await fetch('/next', { cache: 'no-store' });
      if (r.status !== 200) continue;
      item = await r.json();
    } catch (_) {
      continue;
    }
    const args = item.raw !== undefined ? new Uint8Array(item.raw) : item.args;
    await call('answer', item.command, args);
  }
})();
</script>
"""


class Remote:
    """A page at `origin`/app that the test drives command by command."""

    def __init__(self, test, port=8000, routes=None):
        self.commands = queue.Queue()
        all_routes = {"/app": page("<h1>control</h1>" + CONTROL_JS), "/next": self._next}
        all_routes.update(routes or {})
        self.server = test.serve(all_routes, port=port)

    def _next(self, handler, request):
        try:
            item = self.commands.get(timeout=GUARD)
            status, data = 200, json.dumps(item).encode("utf-8")
        except queue.Empty:
            status, data = 204, b""
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.wfile.write(data)

    def url(self):
        return self.server.origin() + "/app"

    def send(self, command, args=None, raw=None):
        """Queues one command; the page answers it with a report."""
        item = {"command": command}
        if raw is not None:
            item["raw"] = raw
        else:
            item["args"] = {} if args is None else args
        self.commands.put(item)

    def call(self, command, args=None, raw=None):
        """Runs one command from the page: {"ok": value} or {"err": text, "type": ...}."""
        self.send(command, args, raw)
        return self.server.wait_report("answer")


def downloads(shell):
    return os.path.join(shell.home, "Downloads")


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class DownloadsTest(ShellTest):
    def test_saves_files_under_cleaned_numbered_names(self):
        remote = Remote(self)
        shell = self.shell(remote.url())
        folder = downloads(shell)
        missing = object()
        cases = [
            # (what, filename or `missing`, bytes, expected file name)
            ("no name", missing, [0, 1, 2, 255], "zelvora-download"),
            ("a null name", None, [104, 105], "zelvora-download-1"),
            ("a plain name", "report.pdf", [37, 80, 68, 70], "report.pdf"),
            ("the same name again", "report.pdf", [1], "report-1.pdf"),
            ("and once more", "report.pdf", [2], "report-2.pdf"),
            ("an archive", "site.tar.gz", [31, 139], "site.tar.gz"),
            ("the archive again", "site.tar.gz", [31, 139, 8], "site.tar-1.gz"),
            ("slashes and backslashes", "../a/b\\c.txt", [120], "_a_b_c.txt"),
            ("reserved characters", 'q:*?"<>|.csv', [59], "q_______.csv"),
            ("white space and a non-Latin name", " \t学生\u3000 成绩  报告.xlsx\n", [80, 75], "学生 成绩 报告.xlsx"),
            ("dots and spaces only", " . . ", [], "zelvora-download-2"),
            ("an empty file", "empty.txt", [], "empty.txt"),
        ]
        for what, filename, data, expected in cases:
            with self.subTest(what):
                args = {"bytes": data}
                if filename is not missing:
                    args["filename"] = filename
                answer = remote.call("save_download_bytes", args)
                path = os.path.join(folder, expected)
                self.assertEqual(answer, {"ok": path})
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), bytes(data))
        self.assertEqual(listing(folder), sorted(c[3] for c in cases))
        self.assertEqual([e for e in os.listdir(shell.home) if not e.startswith(".")], ["Downloads"])

    def test_a_folder_carrying_the_name_counts_as_taken(self):
        remote = Remote(self)
        shell = self.shell(remote.url())
        os.makedirs(os.path.join(downloads(shell), "data.csv"))
        answer = remote.call("save_download_bytes", {"bytes": [49, 44, 50], "filename": "data.csv"})
        self.assertEqual(answer, {"ok": os.path.join(downloads(shell), "data-1.csv")})
        self.assertEqual(listing(os.path.join(downloads(shell), "data.csv")), [])

    def test_bad_bytes_are_rejected_and_nothing_is_written(self):
        remote = Remote(self)
        shell = self.shell(remote.url())
        prefix = "invalid args `bytes` for command `save_download_bytes`: "
        byte = ", expected a byte (an integer from 0 to 255)"
        cases = [
            ("a number above 255", {"bytes": [1, 256], "filename": "a.txt"},
             prefix + "invalid value: integer `256`" + byte),
            ("a negative number", {"bytes": [-1], "filename": "a.txt"}, prefix + "invalid value: integer `-1`" + byte),
            ("a fraction", {"bytes": [1.5], "filename": "a.txt"}, prefix + "invalid value: floating point `1.5`" + byte),
            ("a string element", {"bytes": ["x"], "filename": "a.txt"}, prefix + 'invalid type: string "x"' + byte),
            ("a string", {"bytes": "x", "filename": "a.txt"},
             prefix + 'invalid type: string "x", expected a sequence of bytes'),
            ("an object", {"bytes": {"0": 1}, "filename": "a.txt"},
             prefix + "invalid type: map, expected a sequence of bytes"),
            ("missing", {"filename": "a.txt"}, prefix + "command save_download_bytes missing required key bytes"),
            ("a file name that is no string", {"bytes": [1], "filename": 7},
             "invalid args `filename` for command `save_download_bytes`: invalid type: integer `7`, expected a string"),
            ("a file name with a NUL", {"bytes": [1], "filename": "a\u0000.txt"},
             "invalid args `filename` for command `save_download_bytes`: invalid type: string \"a\\u0000.txt\", "
             "expected a string without NUL characters"),
        ]
        for what, args, expected in cases:
            with self.subTest(what):
                self.assertEqual(remote.call("save_download_bytes", args), {"err": expected, "type": "string"})
        with self.subTest("a raw body"):
            self.assertEqual(remote.call("save_download_bytes", raw=[1, 2, 3]),
                             {"err": prefix + "command save_download_bytes expected a value for key bytes but the IPC"
                                              " call used a bytes payload", "type": "string"})
        with self.subTest("a name differing in letter case"):
            self.assertEqual(remote.call("Save_Download_Bytes", {"bytes": [1]}),
                             {"err": "Command Save_Download_Bytes not allowed by ACL", "type": "string"})
        self.assertFalse(os.path.exists(downloads(shell)))

    def test_a_killed_shell_leaves_no_partial_file(self):
        # The shell is killed the moment anything shows up in the Downloads folder:
        # whatever stands there then must be the whole file.
        size = 32 << 20
        server = self.serve({"/app": page("<p>big</p>", head="""
<script>
addEventListener('load', () => {
  const bytes = new Array(%d);
  for (let i = 0; i < bytes.length; i++) bytes[i] = i & 255;
  window.__QVA_IPC__.invoke('save_download_bytes', { bytes, filename: 'big.bin' });
});
</script>""" % size)})
        shell = self.shell(server.origin() + "/app")
        folder = downloads(shell)
        deadline = time.monotonic() + GUARD
        while not (os.path.isdir(folder) and os.listdir(folder)):
            self.assertIsNone(shell.proc.poll(), "the shell ended before saving")
            self.assertLess(time.monotonic(), deadline, "nothing was saved")
        shell.proc.kill()
        shell.proc.wait()
        for name in os.listdir(folder):
            self.assertEqual(os.path.getsize(os.path.join(folder, name)), size, name)

    def test_a_page_that_is_not_granted_cannot_save(self):
        other = Remote(self, port=0)
        shell = self.shell(other.url())
        answer = other.call("save_download_bytes", {"bytes": [1], "filename": "a.txt"})
        self.assertEqual(answer, {"err": "Command save_download_bytes not allowed by ACL", "type": "string"})
        self.assertFalse(os.path.exists(downloads(shell)))


if __name__ == "__main__":
    unittest.main()
