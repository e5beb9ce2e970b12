"""Start-up of the real shell: start address, boot marker, probe, windows, reveal."""

import re
import threading
import unittest

from harness import GUARD, ShellTest, free_port, page

USER_AGENT = "Zelvora-Desktop-App/1.0.8"


class StartupTest(ShellTest):
    def test_reachable_start_address_is_loaded_with_boot_marker_and_revealed(self):
        server = self.serve({"/app": page("<h1>app</h1>")})
        # Arguments change nothing: the shell reads no command line.
        shell = self.shell(server.origin() + "/app?a=1#top", args=["--help", "http://elsewhere.invalid/"])
        request = server.wait_request(lambda r: r.path == "/app")
        self.assertRegex(request.param("desktop_boot") or "", r"^\d{13}$")
        self.assertEqual([k for k, _ in request.pairs], ["a", "desktop_boot"])
        self.assertEqual(request.headers.get("User-Agent"), USER_AGENT)
        _, x, y, width, height = shell.wait_revealed()
        self.assertGreaterEqual(width, 1120)
        self.assertGreaterEqual(height, 760)
        self.assertEqual(shell.own_lines(), [])

    def test_unreachable_start_address_shows_offline_page_and_retry_reaches_the_app(self):
        port = free_port()  # nothing listens here yet
        shell = self.shell("http://127.0.0.1:%d/app" % port)
        _, _, _, width, height = shell.wait_revealed()
        # A retry while nothing listens fails and brings the offline page back, whose
        # retry then reaches the app once it answers.
        shell.click_in_main(width // 2, height // 2 + 45)
        server = self.serve({"/app": page("<h1>app</h1>")}, port=port)
        request = shell.retry_until(server, "/app")
        self.assertRegex(request.param("desktop_boot") or "", r"^\d{13}$")
        self.assertEqual(request.headers.get("User-Agent"), USER_AGENT)

    def test_page_that_never_finishes_loading_is_revealed_by_the_timer(self):
        # The page holds its load open for as long as the test runs: only the reveal
        # timer can show the main window. (That the window stays hidden until the
        # timer fires is tested in tests/app with a timer the test fires itself.)
        release = threading.Event()

        def stall(handler, request):
            handler.send_response(200)
            handler.send_header("Content-Type", "text/html")
            handler.send_header("Content-Length", "100000")
            handler.end_headers()
            handler.wfile.write(b"<!doctype html><title>slow</title><p>")
            handler.wfile.flush()
            release.wait(GUARD)

        self.addCleanup(release.set)
        server = self.serve({"/app": stall})
        shell = self.shell(server.origin() + "/app")
        server.wait_request(lambda r: r.path == "/app")
        shell.wait_revealed()
        self.assertFalse(release.is_set())
        self.assertEqual([r.path for r in server.requests], ["/app"])

    def test_start_address_that_is_not_a_url_stops_the_shell(self):
        shell = self.shell("not a url")
        status = shell.wait_exit()
        self.assertNotEqual(status, 0)
        shell.wait_output()
        self.assertTrue(any("invalid url: relative URL without a base" in line for line in shell.stderr_lines),
                        shell.stderr_lines)


if __name__ == "__main__":
    unittest.main()
