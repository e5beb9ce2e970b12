"""Desktop behaviour of the real shell: a start that shows the loading window while
the probe runs, windows that fit a small screen under a window manager, failed
loads and web-process crashes that end on the offline page, the keyboard's context
menu, one context menu at a time, and the usual Linux keys and mouse buttons."""

import os
import signal
import select
import socket
import subprocess
import threading
import time
import unittest

from harness import GUARD, ShellTest, display_with_window_manager, free_port, outer_frame, page

PROBE_TIMEOUT = 3.0  # the probe's connect time-out per resolved address

# Reports every showing of the page (also from the back-forward cache), the shell's
# update event and the page's width in CSS pixels on every resize (zoom changes it).
APP = page(
    "<style>html,body{margin:0;height:100%}"
    " input{position:fixed;left:40px;top:40px;width:500px;height:60px;font-size:30px}"
    " p{position:fixed;left:0;top:55%;width:100%;margin:0;font-size:40px}</style>"
    "<input id='field' value='text field'><p id='plain'>plain text</p>",
    head="<script>"
    "addEventListener('pageshow', () => report('shown', location.pathname + location.search));"
    "addEventListener('resize', () => report('width', innerWidth));"
    "addEventListener('qva-native-check-update', () => report('update', true));"
    "addEventListener('focusin', (e) => report('focus', e.target.id));"
    "document.addEventListener('selectionchange', () => report('selection', getSelection().rangeCount));"
    "</script>")


def blackhole():
    """A loopback port whose connects hang: a listener that never accepts, its
    one-place queue already full, so the kernel drops further connection requests."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(listener.getsockname())
        fillers.append(c)
    # The first one is in the queue once its handshake is done; the others' are dropped.
    _, connected, _ = select.select([], fillers[:1], [], GUARD)
    assert connected, "the listener's queue did not fill"
    return listener, fillers


def serve_on(listener, html):
    """Accepts what waits in the listener's queue, then answers every request on it
    with `html`. Returns the list the requested paths are appended to."""
    paths = []
    body = html.encode("utf-8")

    def handle(conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            paths.append(data.split(b" ")[1].decode())
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def loop():
        listener.settimeout(None)
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return paths


def descendants(pid):
    """Process ids below `pid`, with their command names."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents[int(entry)], names[int(entry)] = ppid, name
    found, grew = {pid}, True
    while grew:
        grew = False
        for p, pp in parents.items():
            if pp in found and p not in found:
                found.add(p)
                grew = True
    return {p: names[p] for p in found if p != pid}


class DesktopTest(ShellTest):
    def x(self, shell, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=shell.env)

    def popups(self, shell):
        return [w for w in shell.windows() if w[3] < 400 and w[4] > 100]

    def offline_retry_reaches(self, shell, server):
        """Retries from the offline page until the start address is requested again;
        proves the offline page is what the main window shows."""
        request = shell.retry_until(server, "/app")
        self.assertRegex(request.param("desktop_boot") or "", r"^\d{13}$")
        return request

    # --- start-up ---------------------------------------------------------------------

    def test_loading_window_shows_while_the_probe_hangs(self):
        listener, fillers = blackhole()
        self.addCleanup(lambda: [s.close() for s in fillers + [listener]])
        shell = self.shell("http://127.0.0.1:%d/app" % listener.getsockname()[1])
        splash = shell.wait_until(shell.splash_window, "the loading window")
        self.assertEqual(splash[3:], (360, 240))
        self.assertIsNone(shell.main_window())
        # The probe is still waiting for its connection: make room in the queue and
        # answer from here on. A probe that ran before the loading window opened
        # would have given up already and left the main window on the offline page.
        paths = serve_on(listener, APP)
        shell.wait_revealed()
        self.assertEqual([p.split("?")[0] for p in paths][:1], ["/app"])
        self.assertEqual(shell.own_lines(), [])

    # --- no grey frames ----------------------------------------------------------------

    def colours(self, shell, wid, top=0):
        """The colours of a window's pixels from `top` down, as "#RRGGBB" texts."""
        out = subprocess.run(["import", "-window", wid, "-crop", "100%%x100%%+0+%d" % top, "+repage", "-depth", "8",
                              "-format", "%c", "histogram:info:-"], env=shell.env, capture_output=True,
                             text=True, timeout=GUARD).stdout
        return {part.split()[0] for line in out.splitlines() for part in [line.split(")", 1)[-1].strip()] if part}

    def test_windows_never_show_the_toolkit_grey_where_the_page_goes(self):
        grey = "#F6F5F4"  # the toolkit theme's window colour
        # A page that keeps its first frame back for a while once it has loaded: its
        # window is shown (on the finished load) before the page can draw anything.
        busy = "<script>addEventListener('load', () => setTimeout(() => {" \
               " const end = Date.now() + 4000; while (Date.now() < end); }, 0));</script>"
        server = self.serve({"/app": page("<h1>app</h1>", head=busy)})
        shell = self.shell(server.origin() + "/app")
        # The main window's first frames below its menu bar, while the page is busy.
        main = shell.wait_until(shell.main_window, "the main window")
        for _ in range(3):
            seen = self.colours(shell, main[0], top=40)
            self.assertNotIn(grey, seen)
            self.assertIn("#FFFFFF", seen)

    # --- small screens ---------------------------------------------------------------

    def small_screen(self, width, height):
        """A display of its own, with a window manager (openbox), for this test."""
        return display_with_window_manager(self, width, height)

    def outer_frame(self, shell, wid):
        """(x, y, width, height) of a window with its window-manager frame."""
        return outer_frame(shell.env, wid)

    def test_windows_fit_and_centre_on_a_small_screen(self):
        screen = (1366, 768)
        display = self.small_screen(*screen)
        server = self.serve({"/app": APP})
        shell = self.shell(server.origin() + "/app", env={"DISPLAY": display})
        splash = shell.wait_until(shell.splash_window, "the loading window")
        # The loading window is undecorated: centred as it is.
        self.assertEqual(splash[3:], (360, 240))
        main = shell.wait_revealed()

        def centred():
            # The window manager places the window in steps; wait for the last one.
            x, y, w, h = self.outer_frame(shell, main[0])
            return (x, y, w, h) if abs(x - (screen[0] - x - w)) <= 2 and abs(y - (screen[1] - y - h)) <= 2 else None

        x, y, width, height = shell.wait_until(centred, "the main window centred with its frame")
        # Title bar, menu bar and frame are all on the screen, centred within it.
        self.assertGreaterEqual(x, 0)
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(x + width, screen[0])
        self.assertLessEqual(y + height, screen[1])
        self.assertLessEqual(abs(x - (screen[0] - x - width)), 2)
        self.assertLessEqual(abs(y - (screen[1] - y - height)), 2)
        self.assertGreater(main[3], 1300)  # as large as the screen allows
        self.assertEqual(shell.own_lines(), [])

    # --- failed loads -------------------------------------------------------------------

    def start_then_go(self, server, target, delay_ms=300):
        """Starts a shell whose start page, once shown, sends itself to `target`."""
        server.routes["/app"] = APP + "<script>addEventListener('load', () => setTimeout(() =>" \
            " { location.href = %r; }, %d));</script>" % (target, delay_ms)
        shell = self.shell(server.origin() + "/app")
        self.assertTrue(server.wait_report("shown").startswith("/app?"))
        server.routes["/app"] = APP  # the retry finds the plain page
        return shell

    def test_network_failures_after_start_show_the_offline_page(self):
        def reset(handler, request):
            # An abortive close: the connection ends with a reset, no answer at all.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            handler.close_connection = True
            handler.connection.close()

        server = self.serve({"/reset": reset})
        for name, target in [("refused", "http://127.0.0.1:%d/gone" % free_port()),
                             ("reset", server.origin() + "/reset")]:
            with self.subTest(name):
                shell = self.start_then_go(server, target)
                self.offline_retry_reaches(shell, server)
                self.assertTrue(server.wait_report("shown").startswith("/app?"))
                self.assertEqual(shell.own_lines(), [])
                shell.stop()

    def test_a_load_replaced_by_a_new_navigation_is_no_failure(self):
        def hang(handler, request):
            time.sleep(GUARD)

        server = self.serve({"/hang": hang, "/next": page("next", head="<script>addEventListener('load', () =>"
                                                                "setTimeout(() => report('alive', location.pathname), 1500));"
                                                                "</script>")})
        # The page starts a load that never answers, then replaces it with another.
        server.routes["/app"] = APP + "<script>addEventListener('load', () => {" \
            " setTimeout(() => { location.href = '/hang'; }, 200);" \
            " setTimeout(() => { location.href = '/next'; }, 1200); });</script>"
        self.shell(server.origin() + "/app")
        server.wait_request(lambda r: r.path == "/hang")
        # Still on /next well after it loaded: no offline page replaced it.
        self.assertEqual(server.wait_report("alive"), "/next")

    # --- web-process crashes -------------------------------------------------------------

    def kill_web_process(self, shell):
        procs = [p for p, name in descendants(shell.proc.pid).items() if name.startswith("WebKitWebProces")]
        self.assertEqual(len(procs), 1, descendants(shell.proc.pid))
        os.kill(procs[0], signal.SIGKILL)

    def test_crashed_web_process_reloads_once_then_shows_the_offline_page(self):
        server = self.serve({"/app": APP})
        shell = self.shell(server.origin() + "/app")
        first = server.wait_report("shown")
        shell.wait_revealed()
        self.kill_web_process(shell)
        # The same page again, from the network (a reload, not a new start address).
        self.assertEqual(server.wait_report("shown"), first)
        shell.wait_until(lambda: any(l.startswith("网页进程异常结束，重新加载页面：") for l in shell.own_lines()),
                         "the reload line")
        # A second crash soon after: the offline page, whose retry goes to the start.
        self.kill_web_process(shell)
        shell.wait_until(lambda: any(l.startswith("网页进程再次异常结束，显示离线页面：") for l in shell.own_lines()),
                         "the offline line")
        request = self.offline_retry_reaches(shell, server)
        self.assertNotEqual(request.param("desktop_boot"), dict(server.requests[0].pairs).get("desktop_boot"))
        self.assertEqual(len(shell.own_lines()), 2, shell.own_lines())

    # --- context menus -----------------------------------------------------------------

    def app_shell(self):
        server = self.serve({"/app": APP, "/app/cache-reset": APP})
        shell = self.shell(server.origin() + "/app")
        self.assertTrue(server.wait_report("shown").startswith("/app?"))
        main = shell.wait_revealed()
        self.x(shell, "windowfocus", "--sync", main[0])
        return server, shell, main

    def test_keyboard_context_menu_is_the_native_menu_at_the_focus(self):
        server, shell, main = self.app_shell()
        # On the text field the 14-entry menu, on the page the 9-entry one.
        heights = []
        cases = [("shift+F10", (100, 70), "focus"), ("Menu", (100, 560), "selection")]
        for keys, (x, y), focused in cases:
            with self.subTest(keys):
                self.x(shell, "mousemove", "--window", main[0], x, y, "click", 1)
                server.wait_report(focused)  # the page has taken the click
                # The pointer goes far away: the menu opens at the focus, not there.
                self.x(shell, "mousemove", "--window", main[0], main[3] - 20, main[4] - 20)
                self.x(shell, "key", "--clearmodifiers", keys)
                menu = shell.wait_settled(lambda: next(iter(self.popups(shell)), None),
                                          "the context menu at its full size")
                # Near the place of the focus (the click), far from the pointer.
                self.assertLess(abs(menu[1] - (main[1] + x)), 150, (menu, main))
                self.assertLess(abs(menu[2] - (main[2] + y)), 120, (menu, main))
                heights.append(menu[4])
                # Its last item, 25 px above its lower edge, is the shell's own "检查更新".
                self.x(shell, "mousemove", menu[1] + 40, menu[2] + menu[4] - 25)
                time.sleep(0.2)
                self.x(shell, "click", 1)
                self.assertTrue(server.wait_report("update"))
                shell.wait_until(lambda: not self.popups(shell), "the menu to close")
        # 14 entries on the text field, 9 on the page: four more items and a separator.
        self.assertGreater(heights[0], heights[1] + 4 * 16, heights)
        self.assertEqual(shell.own_lines(), [])

    def test_many_requests_at_once_leave_one_context_menu(self):
        calls = "Promise.all(Array.from({length: 200}, () => __QVA_IPC__.invoke('show_web_context_menu'," \
                " {editable: false}).then(() => 1, () => 0))).then((r) => report('answers', r))"
        server = self.serve({"/app": APP + "<script>addEventListener('load', () => setTimeout(() => %s, 1500));"
                                           "</script>" % calls})
        shell = self.shell(server.origin() + "/app")
        shell.wait_until(shell.main_window, "the main window")
        # Every call is answered, and answered with success.
        self.assertEqual(server.wait_report("answers"), [1] * 200)
        time.sleep(1)
        self.assertEqual(len(self.popups(shell)), 1)
        self.assertEqual(shell.own_lines(), [])

    # --- keys and buttons ------------------------------------------------------------

    def test_alt_arrows_side_buttons_and_zoom_keys(self):
        server, shell, main = self.app_shell()
        self.x(shell, "mousemove", "--window", main[0], 300, 500, "click", 1)
        # History: the start page, then the cache-reset page.
        shell.xdotool("key", "--clearmodifiers", "ctrl+r")  # the cache-reset page, a new entry
        self.assertTrue(server.wait_report("shown").startswith("/app/cache-reset"))
        for keys_or_button, expected in [("alt+Left", "/app?"), ("alt+Right", "/app/cache-reset"),
                                         (8, "/app?"), (9, "/app/cache-reset")]:
            with self.subTest(keys_or_button):
                if isinstance(keys_or_button, int):
                    self.x(shell, "mousemove", "--window", main[0], 300, 500, "click", keys_or_button)
                else:
                    self.x(shell, "key", "--clearmodifiers", keys_or_button)
                self.assertTrue(server.wait_report("shown").startswith(expected))
        # Zoom: the page's width in CSS pixels shrinks, grows back and grows further.
        widths = []
        for keys in ["ctrl+equal", "ctrl+0", "ctrl+minus", "ctrl+0"]:
            self.x(shell, "key", "--clearmodifiers", keys)
            widths.append(server.wait_report("width"))
        self.assertLess(widths[0], widths[1])
        self.assertGreater(widths[2], widths[1])
        self.assertEqual(widths[3], widths[1])
        self.assertEqual(shell.own_lines(), [])


if __name__ == "__main__":
    unittest.main()
