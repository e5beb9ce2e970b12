"""Start-up of the real shell: start address, boot marker, probe, windows, reveal."""

import re
import socket
import threading
import time
import unittest

from harness import GUARD, Shell, ShellTest, free_port, page

USER_AGENT = "Zelvora-Desktop-App/1.0.8"


class DroppingHost:
    """A port whose one place in the queue of new connections is taken and never
    freed: further connections get no answer at all, as from a host whose network
    drops them (nothing is refused, so a connection waits until it gives up)."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(0)
        self.filler = socket.create_connection(("127.0.0.1", port))

    def close(self):
        self.filler.close()
        self.sock.close()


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
        shell.wait_revealed()
        # A retry while nothing listens fails and brings the offline page back, whose
        # retry then reaches the app once it answers.
        shell.click_in_main(*shell.offline_retry_button())
        server = self.serve({"/app": page("<h1>app</h1>")}, port=port)
        request = shell.retry_until(server, "/app")
        self.assertRegex(request.param("desktop_boot") or "", r"^\d{13}$")
        self.assertEqual(request.headers.get("User-Agent"), USER_AGENT)

    def test_start_host_that_drops_connections_gives_way_to_the_offline_page_when_the_probe_gives_up(self):
        # The main window's load is under way while the probe runs; the engine would
        # wait for this host for minutes, and the stall limit and the reveal timer
        # are put out of reach: only the probe's verdict can end the load, and the
        # offline page stands in for the start address.
        port = free_port()
        host = DroppingHost(port)
        self.addCleanup(host.close)
        shell = Shell("http://127.0.0.1:%d/app" % port,
                      env={"ZELVORA_TEST_LOAD_STALL_MS": "3600000", "ZELVORA_TEST_REVEAL_MS": "3600000"})
        self._shells.append(shell)
        shell.start()
        shell.wait_revealed()
        shell.wait_offline_page()
        self.assertEqual(shell.own_lines(), [])
        # The host comes back: the retry goes to the start address with a boot marker
        # of its own (made at the click, not the one of the given-up load).
        host.close()
        server = self.serve({"/app": page("<script>addEventListener('load', () => "
                                          "report('ready', location.search));</script>")}, port=port)
        clicked_ms = int(time.time() * 1000)
        shell.click_in_main(*shell.offline_retry_button())
        search = server.wait_report("ready")
        marker = re.fullmatch(r"\?desktop_boot=(\d{13})", search)
        self.assertTrue(marker, search)
        self.assertGreaterEqual(int(marker[1]), clicked_ms)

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
