"""save_download_bytes through the real shell: a page on a granted origin sends the
bytes over the command bridge, the shell writes them into the Downloads folder of
its private home, and the page reports the answer. And the limits that downloads
the engine starts itself (download links) are held to while their bytes arrive,
with small file systems of their own (tmpfs in a private mount namespace) for the
Downloads and cache folders."""

import hashlib
import json
import os
import queue
import re
import signal
import threading
import time
import unittest

from harness import GUARD, IDENTIFIER, PrivateMounts, Shell, ShellTest, page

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


# The longest bytes a page may send, lowered for these tests (the build's is 4 GiB).
CAP = 8 << 20
MIB = bytes(range(256)) * 4096
NO_SPACE = re.compile(r"^下载失败：下载目录空间不足：需要 (\d+) 字节，可用 (\d+) 字节$")


def process_tree(pid):
    """`pid` and its descendants, parents before children."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue_ = [], [pid]
    while queue_:
        found.append(queue_.pop(0))
        queue_ += children.get(found[-1], [])
    return found


class DownloadLinkLimitsTest(ShellTest):
    """Download links (the engine's downloads) are held to the same limits as the bytes
    a page sends while they arrive, and land whole on any file system."""

    SIZE = 64 << 20

    def setUp(self):
        super().setUp()
        self.data = os.urandom(self.SIZE)
        self.release = threading.Event()
        self.addCleanup(self.release.set)
        self.endless_ended = queue.Queue()
        # The page with one link the test sets is the download-link tests' own;
        # imported here, since test_browsing imports this module through test_links.
        from test_browsing import ARMED_LINK, Arming
        self.armed_page = page(ARMED_LINK)
        self.arming = Arming()

    def endless(self, handler, request):
        """A body without a length that goes on until the client leaves (or, should
        the shell never stop it, 1 GiB later)."""
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        piece = b"%x\r\n" % len(MIB) + MIB + b"\r\n"
        sent = 0
        try:
            while sent < 1 << 30:
                handler.wfile.write(piece)
                sent += len(MIB)
            handler.wfile.write(b"0\r\n\r\n")
            handler.wfile.flush()
        except OSError:
            self.endless_ended.put(sent)
            return
        self.endless_ended.put(None)  # sent to its end: nothing stopped it

    def send(self, handler, data, announce=True, hold_after=None):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        if announce:
            handler.send_header("Content-Length", str(len(data)))
        else:
            handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        try:
            for at in range(0, len(data), 1 << 20):
                if hold_after is not None and at >= hold_after:
                    self.release.wait(GUARD)  # part sent: the test kills the shell meanwhile
                    return
                piece = data[at:at + (1 << 20)]
                handler.wfile.write(piece if announce else b"%x\r\n" % len(piece) + piece + b"\r\n")
            if not announce:
                handler.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass

    def routes(self):
        return {
            "/app": self.armed_page,
            "/next": self.arming.next,
            "/endless.bin": self.endless,
            "/over.bin": lambda h, r: self.send(h, MIB * (CAP >> 20) + b"x"),
            "/sized.bin": lambda h, r: self.send(h, self.data),
            "/big.bin": lambda h, r: self.send(h, self.data, announce=False),
            "/stuck.bin": lambda h, r: self.send(h, self.data, hold_after=8 << 20),
        }

    def start(self, server=None, env=None, small=(), cache_in_home=False):
        """A shell on the page of `server` (a new one when none). small: [(folder in
        the home, size)] that the shell sees as small file systems of their own.
        Answers the server, the shell and where the test reads a path of the
        shell's (`view`)."""
        server = server or self.serve(self.routes())
        shell = Shell(server.origin() + "/app", env=env)
        self._shells.append(shell)
        if cache_in_home:
            shell.env["XDG_CACHE_HOME"] = os.path.join(shell.home, ".cache")
        view = lambda path: path  # noqa: E731
        if small:
            if not PrivateMounts.available():
                self.skipTest("no right to mount a tmpfs in a mount namespace here (needs root)")
            mounts = PrivateMounts([(os.path.join(shell.home, folder), size) for folder, size in small])
            self.addCleanup(mounts.close)
            shell.prefix = mounts.prefix()
            view = mounts.path
        shell.start()
        self.assertIsNone(server.wait_report("ready"))
        shell.wait_revealed()
        return server, shell, view

    def click(self, server, shell, href):
        self.arming.pending.put({"href": href, "download": None})
        self.assertEqual(server.wait_report("armed"), href)
        _, _, _, width, height = shell.main_window()
        shell.click_in_main(width // 2, height // 2)

    @staticmethod
    def saved(shell, view):
        folder = view(os.path.join(shell.home, "Downloads"))
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    @staticmethod
    def parts(shell, view):
        """Files the shell keeps while downloads are under way (none once they end)."""
        found = []
        for root, _, files in os.walk(view(os.path.join(shell.env["XDG_CACHE_HOME"], IDENTIFIER, "downloads"))):
            found += [os.path.join(root, f) for f in files if f != "lock"]
        return found

    def failure_line(self, shell, seen):
        """The next of the shell's download failure lines after the first `seen`."""
        lines = lambda: [l for l in shell.own_lines() if l.startswith("下载失败：")]  # noqa: E731
        shell.wait_until(lambda: len(lines()) > seen, "the download's failure")
        return lines()[seen]

    def assert_nothing_left(self, shell, view):
        shell.wait_until(lambda: not self.parts(shell, view), "the download's part to go")
        self.assertEqual(self.saved(shell, view), [])

    def test_a_download_longer_than_a_page_may_send_is_stopped_and_leaves_nothing(self):
        server, shell, view = self.start(env={"ZELVORA_TEST_MAX_BULK_BYTES": str(CAP)})
        cases = [
            # (what, link, the failure line: text or pattern)
            ("a body without a length that never ends", "/endless.bin",
             re.compile(r"^下载失败：bulk bytes too long: (\d+) bytes received, at most %d allowed$" % CAP)),
            ("a length announced over the limit", "/over.bin",
             "下载失败：bulk bytes too long: %d bytes announced, at most %d allowed" % (CAP + 1, CAP)),
        ]
        for seen, (what, href, expected) in enumerate(cases):
            with self.subTest(what):
                self.click(server, shell, href)
                line = self.failure_line(shell, seen)
                if isinstance(expected, str):
                    self.assertEqual(line, expected)
                else:
                    self.assertRegex(line, expected)
                    self.assertGreater(int(expected.match(line)[1]), CAP)
                    # The engine stopped reading: the server's endless body was cut.
                    self.assertIsNotNone(self.endless_ended.get(timeout=GUARD), "the body was sent to its end")
                self.assert_nothing_left(shell, view)

    def test_a_download_is_stopped_when_free_space_runs_out_and_leaves_nothing(self):
        # (what, the small file system, the cache in the home, [(link, needed bytes or None)])
        setups = [
            ("the Downloads folder on a small file system of its own", [("Downloads", "48m")], False,
             [("/sized.bin", self.SIZE), ("/endless.bin", None)]),
            ("the cache folder on a small file system of its own", [(".cache", "48m")], True,
             [("/endless.bin", None)]),
        ]
        server = self.serve(self.routes())
        for what, small, cache_in_home, links in setups:
            with self.subTest(what):
                _, shell, view = self.start(server, small=small, cache_in_home=cache_in_home)
                for seen, (href, needed) in enumerate(links):
                    self.click(server, shell, href)
                    line = self.failure_line(shell, seen)
                    self.assertRegex(line, NO_SPACE)
                    asked, available = (int(n) for n in NO_SPACE.match(line).groups())
                    self.assertLess(available, asked)
                    self.assertLessEqual(available, 48 << 20)
                    if needed is not None:
                        self.assertEqual(asked, needed)
                    self.assert_nothing_left(shell, view)
                shell.stop()

    def test_a_download_onto_another_file_system_lands_whole(self):
        server, shell, view = self.start(small=[("Downloads", "256m")])
        digest = hashlib.sha256(self.data).hexdigest()
        for count, name in enumerate(["big.bin", "big-1.bin"], 1):
            with self.subTest(name):
                self.click(server, shell, "/big.bin")
                shell.wait_until(lambda: len(self.saved(shell, view)) >= count, "the download to land")
                self.assertIn(name, self.saved(shell, view))
                with open(view(os.path.join(shell.home, "Downloads", name)), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
                self.assertEqual(self.parts(shell, view), [])
        self.assertEqual(self.saved(shell, view), ["big-1.bin", "big.bin"])
        self.assertEqual([l for l in shell.own_lines() if l.startswith("下载失败：")], [])

    def test_a_shell_killed_mid_download_leaves_no_part_after_a_restart(self):
        server, shell, view = self.start()
        self.click(server, shell, "/stuck.bin")
        shell.wait_until(lambda: self.parts(shell, view), "the download under way")
        # The shell and the engine's processes go at once (a crash, the session
        # killed): stopped first, so that none of them tidies up after another.
        processes = process_tree(shell.proc.pid)
        for pid in processes:
            os.kill(pid, signal.SIGSTOP)
        for pid in processes:
            os.kill(pid, signal.SIGKILL)
        shell.proc.wait(GUARD)
        self.assertNotEqual(self.parts(shell, view), [])
        # The next start (with the same cache folder) removes what the killed run
        # left, without a download of its own.
        _, again, _ = self.start(server)
        again.wait_until(lambda: not self.parts(again, view), "the killed run's part to go")
        self.assertEqual(self.saved(shell, view), [])


if __name__ == "__main__":
    unittest.main()
