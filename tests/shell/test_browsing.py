"""What a page does that a browser handles, through the real shell: loads that stall,
links to schemes the system handles, and downloads the engine starts itself."""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import GUARD, IDENTIFIER, ShellTest, Shell, page, free_port
from test_links import Recorder, install_recorder

# The shell's stall limit for these tests (the real one is 20 s).
STALL_MS = "1500"


class SilentHost:
    """Accepts connections (the kernel completes them) and never answers."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)

    def close(self):
        self.sock.close()


def ready_page(name, body=""):
    """A page that reports `name` once loaded."""
    return page(body + "<script>addEventListener('load', () => report('ready', %r));</script>" % name)


class StalledLoadsTest(ShellTest):
    def start(self, url):
        shell = Shell(url, env={"ZELVORA_TEST_LOAD_STALL_MS": STALL_MS})
        self._shells.append(shell)
        return shell.start()

    def retry(self, shell):
        shell.click_in_main(*shell.offline_retry_button())

    def test_a_silent_start_host_shows_the_offline_page_and_retry_goes_to_the_start_address(self):
        port = free_port()
        silent = SilentHost(port)
        shell = self.start("http://127.0.0.1:%d/app" % port)
        shell.wait_revealed()
        shell.wait_offline_page()
        silent.close()
        server = self.serve({"/app": ready_page("app")}, port=port)
        self.retry(shell)
        request = server.wait_request(lambda r: r.path == "/app")
        self.assertRegex(request.param("desktop_boot") or "", r"^\d{13}$")
        self.assertEqual(server.wait_report("ready"), "app")

    def test_a_stalled_page_gives_way_to_the_offline_page_whose_retry_and_back_reach_pages(self):
        port = free_port()
        silent = SilentHost(port)
        failed = "http://127.0.0.1:%d/course?id=7" % port
        # The home page goes on to the stalled page once (not again when Back returns to it).
        home = self.serve({"/app": ready_page("home", "<script>if (!sessionStorage.went) {"
                                                      " sessionStorage.went = 1; setTimeout(() => {"
                                                      " location.href = %r; }, 300); }</script>" % failed)})
        shell = self.start(home.origin() + "/app")
        self.assertEqual(home.wait_report("ready"), "home")
        shell.wait_revealed()
        # Once the stalled page has given way, the silent host goes and a real one answers.
        shell.wait_offline_page()
        silent.close()
        course = self.serve({"/course": ready_page("course")}, port=port)
        # The retry goes to the start address, with a boot marker of its own.
        seen = len(home.requests)
        self.retry(shell)
        request = home.wait_request(lambda r: r.path == "/app", start=seen)
        self.assertNotEqual(request.param("desktop_boot"), home.requests[0].param("desktop_boot"))
        self.assertEqual(home.wait_report("ready"), "home")
        # Back reaches a page that reports (the home page, or the course page again
        # from the entry that once failed): the offline page never reports.
        shell.key("alt+Left")
        deadline = time.monotonic() + GUARD
        while home.reports.empty() and course.reports.empty():
            self.assertLess(time.monotonic(), deadline, "Back reached no page")
            time.sleep(0.1)
        reached = home.reports.get() if not home.reports.empty() else course.reports.get()
        self.assertEqual(reached["kind"], "ready")
        self.assertIn(reached["data"], ("home", "course"))


class LeavingLinksTest(ShellTest):
    def test_links_to_schemes_the_system_handles_reach_its_handler_and_the_page_stays(self):
        # (what, how the page goes there, what the handler receives; None: nothing)
        kinds = [
            ("a mailto link clicked", "click", "mailto:someone@example.com?subject=Hi%20there",
             "mailto:someone@example.com?subject=Hi%20there"),
            ("a tel link clicked", "click", "tel:+86-10-1234-5678", "tel:+86-10-1234-5678"),
            ("location set to a mailto address", "location", "MAILTO:x@example.com", "mailto:x@example.com"),
            ("window.open of a tel number on a click", "open", "tel:110", "tel:110"),
            ("a scheme neither web nor the system's", "click", "zoommtg://join?id=1", None),
            ("location set to a file", "location", "file:///etc/hostname", None),
        ]
        script = """
<a id='link' style='position:fixed;inset:0;display:block'>link</a>
<script>
let step = 0, opens = null;
addEventListener('load', () => report('ready', step));
document.getElementById('link').addEventListener('click', (e) => {
  if (opens) { e.preventDefault(); window.open(opens); opens = null; }
});
// The test sends each case; the page goes there the way it says and reports.
(async function run() {
  for (;;) {
    const r = await fetch('/next', { cache: 'no-store' });
    if (r.status !== 200) continue;
    const item = await r.json();
    if (item.how === 'click') { document.getElementById('link').href = item.url; report('armed', item.url); }
    if (item.how === 'open') { opens = item.url; report('armed', item.url); }
    if (item.how === 'location') {
      location.href = item.url;
      setTimeout(() => report('still', item.url), 500);
    }
  }
})();
</script>"""
        pending = queue.Queue()

        def next_case(handler, request):
            item = pending.get(timeout=GUARD)
            data = json.dumps(item).encode("utf-8")
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)

        server = self.serve({"/app": page(script), "/next": next_case})
        shell = Shell(server.origin() + "/app")
        self._shells.append(shell)
        recorder = Recorder(install_recorder(shell))
        shell.start()
        self.assertEqual(server.wait_report("ready"), 0)
        shell.wait_revealed()
        loads = len([r for r in server.requests if r.path == "/app"])
        expected = []
        for what, how, url, handed in kinds:
            with self.subTest(what):
                pending.put({"how": how, "url": url})
                if how in ("click", "open"):
                    self.assertEqual(server.wait_report("armed"), url)
                    _, _, _, width, height = shell.main_window()
                    shell.click_in_main(width // 2, height // 2)
                else:
                    self.assertEqual(server.wait_report("still"), url)
                if handed is not None:
                    expected.append(handed)
                    self.assertEqual(recorder.next(), handed)
        # Nothing else reached the handler, and the page never left: no second load.
        self.assertEqual(recorder.all(), expected)
        self.assertEqual(len([r for r in server.requests if r.path == "/app"]), loads)
        # The unknown scheme is refused by the shell (one line); a web page's way to a
        # file is stopped by the engine itself before it asks.
        self.assertEqual([l for l in shell.own_lines() if l.startswith("已拒绝打开链接：")],
                         ["已拒绝打开链接：当前不允许打开 zoommtg 协议链接"])



def downloads_of(shell):
    folder = os.path.join(shell.home, "Downloads")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def cache_parts(shell):
    """Files the shell keeps while downloads are under way (none once they end)."""
    found = []
    for root, _, files in os.walk(os.path.join(shell.env["XDG_CACHE_HOME"], IDENTIFIER, "downloads")):
        found += [f for f in files if f != "lock"]
    return found


ARMED_LINK = """
<a id='link' style='position:fixed;inset:0;display:block'>get</a>
<script>
addEventListener('load', () => report('ready'));
// The test sends each link; the page arms it and says so, the test clicks it. The
// page asks without waiting, so that a navigation that cuts a request short loses
// nothing.
(async function run() {
  for (;;) {
    let item;
    try {
      const r = await fetch('/next', { cache: 'no-store' });
      if (r.status !== 200) throw new Error('nothing yet');
      item = await r.json();
    } catch (_) {
      await new Promise((done) => setTimeout(done, 100));
      continue;
    }
    const a = document.getElementById('link');
    a.href = item.href;
    if (item.download === null) a.removeAttribute('download'); else a.setAttribute('download', item.download);
    report('armed', item.href);
  }
})();
</script>"""


class Arming:
    """Routes of a page whose one link the test sets, case by case."""

    def __init__(self):
        self.pending = queue.Queue()

    def next(self, handler, request):
        try:
            status, data = 200, json.dumps(self.pending.get_nowait()).encode("utf-8")
        except queue.Empty:
            status, data = 204, b""
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)


class DownloadLinksTest(ShellTest):
    BIG = 64 << 20

    def setUp(self):
        super().setUp()
        self.big = bytes(range(256)) * (self.BIG // 256)
        self.release = threading.Event()
        self.addCleanup(self.release.set)

    def respond(self, handler, data, content_type, disposition=None, hold_after=None):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        if disposition:
            handler.send_header("Content-Disposition", disposition)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        for at in range(0, len(data), 1 << 20):
            if hold_after is not None and at >= hold_after:
                self.release.wait(GUARD)  # half sent: the test kills the shell meanwhile
                return
            handler.wfile.write(data[at:at + (1 << 20)])

    def routes(self, arming):
        csv = "名单,分数\n".encode("utf-8")
        return {
            "/app": page(ARMED_LINK),
            "/next": arming.next,
            "/list.csv": lambda h, r: self.respond(h, csv, "text/csv"),
            "/report": lambda h, r: self.respond(h, b"%PDF-1.4 report", "application/pdf",
                                                 'attachment; filename="report: 2024?.pdf"'),
            "/large.bin": lambda h, r: self.respond(h, self.big, "application/octet-stream"),
            "/stuck.bin": lambda h, r: self.respond(h, self.big, "application/octet-stream", hold_after=8 << 20),
        }

    def start(self, host="127.0.0.1", port=8000):
        arming = Arming()
        server = self.serve(self.routes(arming), host=host, port=port)
        shell = self.shell(server.origin() + "/app")
        self.assertIsNone(server.wait_report("ready"))
        shell.wait_revealed()
        return server, shell, arming

    def click_link(self, server, shell, arming, href, download=None):
        arming.pending.put({"href": href, "download": download})
        self.assertEqual(server.wait_report("armed"), href)
        _, _, _, width, height = shell.main_window()
        shell.click_in_main(width // 2, height // 2)

    def test_download_links_are_saved_byte_exact_under_cleaned_numbered_names(self):
        server, shell, arming = self.start()
        folder = os.path.join(shell.home, "Downloads")
        csv = "名单,分数\n".encode("utf-8")
        # (what, link, download attribute, the saved name, the bytes)
        cases = [
            ("a download attribute", "/list.csv", " 成绩:单.csv ", "成绩_单.csv", csv),
            ("the same name again", "/list.csv", "成绩:单.csv", "成绩_单-1.csv", csv),
            ("an attachment's name", "/report", None, "report_ 2024_.pdf", b"%PDF-1.4 report"),
            ("64 MiB of a type the view cannot show", "/large.bin", None, "large.bin", self.big),
        ]
        for count, (what, href, download, name, data) in enumerate(cases, 1):
            with self.subTest(what):
                self.click_link(server, shell, arming, href, download)
                shell.wait_until(lambda: len(downloads_of(shell)) >= count, "the download of " + href)
                self.assertIn(name, downloads_of(shell))
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertTrue(f.read() == data, "the saved bytes differ")
        self.assertEqual(downloads_of(shell), sorted(c[3] for c in cases))
        self.assertEqual(cache_parts(shell), [])
        # The page never left for the files.
        self.assertEqual(len([r for r in server.requests if r.path == "/app"]), 1)

    def test_a_page_without_the_grant_downloads_nothing(self):
        # 127.0.0.2 is not among the granted origins.
        server, shell, arming = self.start(host="127.0.0.2")
        self.click_link(server, shell, arming, "/list.csv", "a.csv")
        server.wait_request(lambda r: r.path == "/list.csv")
        shell.wait_until(lambda: any(l.startswith("下载失败：") for l in shell.own_lines()), "the refusal")
        self.assertIn("下载失败：Command save_download_bytes not allowed by ACL", shell.own_lines())
        self.assertEqual(downloads_of(shell), [])
        self.assertEqual(cache_parts(shell), [])

    def test_a_shell_killed_mid_download_leaves_no_file_in_the_downloads_folder(self):
        server, shell, arming = self.start()
        self.click_link(server, shell, arming, "/stuck.bin")
        server.wait_request(lambda r: r.path == "/stuck.bin")
        shell.wait_until(lambda: cache_parts(shell), "the download under way")
        shell.proc.send_signal(signal.SIGKILL)
        shell.proc.wait(GUARD)
        self.assertEqual(downloads_of(shell), [])


if __name__ == "__main__":
    unittest.main()
