"""Tests of the demo web application's server, over loopback only.

    python3 -m unittest discover -s tests/pages
"""

import http.client
import os
import re
import signal
import subprocess
import sys
import threading
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "demo"))

import server as demo  # noqa: E402


class SafeRedirectTest(unittest.TestCase):
    def test_only_paths_on_this_origin_are_kept(self):
        cases = [
            # (redirect value, where the page may go)
            ("/app", "/app"),
            ("/app/course?id=7", "/app/course?id=7"),
            ("/app?", "/app?"),
            ("/app/course?id=7#notes", "/app/course?id=7#notes"),
            ("/", "/"),
            ("/app/cache-reset?redirect=%2Fapp&desktop_reset=1",
             "/app/cache-reset?redirect=%2Fapp&desktop_reset=1"),
            ("/app?next=//elsewhere", "/app?next=//elsewhere"),
            # Other origins, written in every way a browser would follow.
            ("//evil.example/app", "/app"),
            ("/\\evil.example/app", "/app"),
            ("/\t/evil.example", "/app"),
            ("/\n/evil.example", "/app"),
            ("/\r\n/evil.example", "/app"),
            ("https://evil.example/app", "/app"),
            ("javascript:alert(1)", "/app"),
            ("app/course", "/app"),
            ("\\\\evil.example", "/app"),
            (" /app", "/app"),
            ("", "/app"),
            (None, "/app"),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(demo.safe_redirect(value), expected)

    def test_redirect_is_read_from_the_query(self):
        cases = [
            ("redirect=%2Fapp%2Fcourse%3Fid%3D7&desktop_reset=1", "/app/course?id=7"),
            ("desktop_reset=1&redirect=%2Fapp%3F", "/app?"),
            ("redirect=%2Fapp%2Fa+b", "/app/a b"),
            ("redirect=%2Fapp%2Fone&redirect=%2Fapp%2Ftwo", "/app/one"),
            ("redirect=%2F%2Fevil.example", "/app"),
            ("redirect=", "/app"),
            ("desktop_reset=1", "/app"),
            ("", "/app"),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(demo.redirect_from_query(query), expected)


class RunningServer:
    """The demo server on a free loopback port, in this process."""

    def __enter__(self):
        self.server = demo.make_server("127.0.0.1", 0)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05})
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join()
        self.server.server_close()

    def request(self, path, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.server_address[1])
        try:
            conn.request(method, path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode("utf-8")
        finally:
            conn.close()


def embedded_target(page):
    match = re.search(r'var target = ("(?:[^"\\]|\\.)*");', page)
    assert match, "cache-reset page carries its target"
    return match.group(1)


class RoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.running = RunningServer().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.running.__exit__(None, None, None)

    def test_routes(self):
        cases = [
            # (request path, status, a text the page must hold)
            ("/app", 200, 'id="env"'),
            ("/app?desktop_boot=1765692000123", 200, 'id="env"'),
            ("/app/", 200, 'id="env"'),
            ("/app/course?id=7", 200, 'id="env"'),
            ("/app/cache-reset?redirect=%2Fapp&desktop_reset=1", 200, "caches.keys"),
            ("/", 404, "404"),
            ("/application", 404, "404"),
            ("/app/unknown", 404, "404"),
            ("/favicon.ico", 404, "404"),
            ("/app/cache-reset/extra", 404, "404"),
        ]
        for path, status, marker in cases:
            with self.subTest(path=path):
                got_status, content_type, body = self.running.request(path)
                self.assertEqual(got_status, status)
                self.assertEqual(content_type, "text/html; charset=utf-8")
                self.assertIn(marker, body)

    def test_head_sends_headers_only(self):
        status, _, body = self.running.request("/app", method="HEAD")
        self.assertEqual((status, body), (200, ""))

    def test_cache_reset_page_holds_the_validated_target(self):
        cases = [
            ("redirect=%2Fapp%2Fcourse%3Fid%3D7&desktop_reset=1", '"/app/course?id=7"'),
            ("redirect=%2F%2Fevil.example%2F&desktop_reset=1", '"/app"'),
            ("desktop_reset=1", '"/app"'),
            # Markup in the target must not end the page's script element.
            ("redirect=%2Fapp%3Fq%3D%3C%2Fscript%3E%3Cscript%3Ealert(1)",
             '"/app?q=\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"'),
            ("redirect=%2Fapp%2F%E8%AF%BE%E7%A8%8B", '"/app/\\u8bfe\\u7a0b"'),
        ]
        for query, literal in cases:
            with self.subTest(query=query):
                status, _, body = self.running.request("/app/cache-reset?" + query)
                self.assertEqual(status, 200)
                self.assertEqual(embedded_target(body), literal)
                self.assertEqual(body.count("</script>"), 1)


class ProcessTest(unittest.TestCase):
    def test_announces_its_address_and_stops_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen(
                    [sys.executable, os.path.join(ROOT, "demo", "server.py"),
                     "--host", "127.0.0.1", "--port", "0"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    line = proc.stdout.readline()
                    match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)\n", line)
                    self.assertIsNotNone(match, line)
                    conn = http.client.HTTPConnection("127.0.0.1", int(match.group(1)))
                    conn.request("GET", "/app/course?id=7")
                    self.assertEqual(conn.getresponse().status, 200)
                    conn.close()
                    proc.send_signal(sig)
                    _, err = proc.communicate()
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertIn('"GET /app/course?id=7 HTTP/1.1" 200', err)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()


if __name__ == "__main__":
    unittest.main()
