"""Menus of the real shell: the reload shortcuts (Ctrl+R, Ctrl+Shift+R, F5) reach the web application's
cache-reset page, the update item fires the page's update event, and a right click
opens the native context menu (14 entries on a text field, 9 elsewhere) whose
items act like the menu bar's."""

import os
import queue
import subprocess
import tempfile
import time
import unittest

from harness import GUARD, ShellTest, page

# The page: a text field over the upper half, plain text over the lower half. It
# reports every time it is shown (also from the back-forward cache) and the
# shell's update event.
APP = page(
    "<style>html,body{margin:0;height:100%}"
    " input{position:fixed;left:0;top:0;width:100%;height:45%;font-size:40px;border:0;background:#eef}"
    " p{position:fixed;left:0;top:55%;width:100%;height:45%;margin:0;font-size:40px}</style>"
    "<input id='field' value='text field'><p id='plain'>plain text</p>",
    head="<script>"
    "addEventListener('pageshow', () => report('shown', location.pathname + location.search));"
    "addEventListener('qva-native-check-update', (e) =>"
    "  report('update', {manual: e.detail.manual, type: typeof e.detail.manual, keys: Object.keys(e.detail)}));"
    "</script>")

# Geometry of GTK's pop-up menu in the default theme under Xvfb, measured from
# screenshots: the menu opens below and right of the pointer; the first item's
# centre lies 22 px below the pointer, items are 30 px apart, a separator adds 13 px.
FIRST_ROW, ROW, SEPARATOR = 22, 30, 13


def row_centre(index, separators_above):
    return FIRST_ROW + index * ROW + separators_above * SEPARATOR


class MenusTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.server = self.serve({"/app": APP, "/app/cache-reset": APP})
        self.shell_ = self.shell(self.server.origin() + "/app")
        self.first = self.server.wait_report("shown")
        self.main = self.shell_.wait_until(self.find_main, "the main window")
        # No window manager: give the main window the keyboard directly.
        self.x("windowfocus", "--sync", self.main[0])

    # --- X11 helpers --------------------------------------------------------------

    def x(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=self.shell_.env)

    def shell_windows(self):
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "zelvora"],
                             capture_output=True, text=True, env=self.shell_.env).stdout.split()
        found = []
        for wid in ids:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                 capture_output=True, text=True, env=self.shell_.env).stdout
            v = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            if "WIDTH" in v:
                found.append((wid, int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])))
        return found

    def find_main(self):
        big = [w for w in self.shell_windows() if w[3] >= 1000]
        return big[0] if big else None

    def popup(self):
        small = [w for w in self.shell_windows() if w[3] < 400 and w[4] > 100]
        return small[0] if small else None

    def right_click(self, x, y):
        """A right click at (x, y) in the main window. Returns the pointer's place on
        the screen, where the context menu opens."""
        self.assertIsNone(self.popup())
        self.x("mousemove", "--window", self.main[0], x, y)
        where = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True,
                               env=self.shell_.env).stdout
        v = dict(line.split("=", 1) for line in where.split() if "=" in line)
        self.x("click", 3)
        self.shell_.wait_settled(self.popup, "the context menu at its full size")
        # A menu just mapped takes no clicks until it has been drawn, which nothing
        # outside it can see.
        time.sleep(0.5)
        return int(v["X"]), int(v["Y"])

    def choose(self, origin, centre_y):
        """Clicks the item whose centre lies `centre_y` below the pointer's place."""
        self.x("mousemove", origin[0] + 40, origin[1] + centre_y)
        time.sleep(0.2)  # let the item take the hover before the click
        self.x("click", 1)
        self.shell_.wait_until(lambda: self.popup() is None, "the context menu to close")

    def choose_at(self, at, centre_y, happened, screenshot=None):
        """Right-clicks at `at` and clicks the item `centre_y` below the pointer,
        until `happened()` gives what the item did. A menu just shown takes no click
        until it has been drawn, which nothing outside it shows: on a loaded machine
        the first click can come too early and close the menu with nothing chosen; a
        person then opens it again, and so does this."""
        for attempt in range(3):
            if attempt:
                # A menu left open takes the next right click to close itself.
                self.key("Escape")
                self.shell_.wait_until(lambda: self.popup() is None, "no context menu")
            origin = self.right_click(*at)
            if screenshot:
                self.screenshot(screenshot)
            self.choose(origin, centre_y)
            result = happened()
            if result is not None:
                return result
        self.fail("the menu item did nothing")

    def report_soon(self, kind):
        """The page's next report of `kind` within a few seconds, else None."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                r = self.server.reports.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                return None
            if r["kind"] == kind:
                return r["data"]
        return None

    def request_soon(self, path, start):
        """The first request for `path` from index `start` on within a few seconds."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            found = next((r for r in self.server.requests[start:] if r.path == path), None)
            if found:
                return found
            time.sleep(0.05)
        return None

    def key(self, keys):
        self.x("key", "--clearmodifiers", keys)

    def screenshot(self, name):
        folder = os.environ.get("ZELVORA_SCREENSHOT_DIR")
        if folder:
            self.shell_.screenshot(os.path.join(folder, name))

    def cache_resets(self):
        return [r for r in self.server.requests if r.path == "/app/cache-reset"]

    def assert_no_failure_lines(self):
        self.assertEqual([l for l in self.shell_.own_lines() if "失败" in l], [])

    # --- tests ------------------------------------------------------------------------

    def test_reload_shortcuts_go_through_the_cache_reset_page(self):
        self.assertTrue(self.first.startswith("/app?desktop_boot="))
        self.key("ctrl+r")
        reset = self.server.wait_request(lambda r: r.path == "/app/cache-reset")
        self.assertEqual([k for k, _ in reset.pairs], ["redirect", "desktop_reset"])
        self.assertEqual(reset.param("redirect"), self.first)
        self.assertTrue(reset.param("desktop_reset").isdigit())
        shown = self.server.wait_report("shown")
        self.assertEqual(shown, "/app/cache-reset?" + reset.query)

        # Clear cache and reload, on the cache-reset page itself: the old address
        # nests inside the new redirect.
        self.key("ctrl+shift+r")
        nested = self.server.wait_request(lambda r: r.path == "/app/cache-reset" and r is not reset)
        self.assertEqual(nested.param("redirect"), shown)
        self.assertGreaterEqual(int(nested.param("desktop_reset")), int(reset.param("desktop_reset")))
        self.assertEqual(len(self.cache_resets()), 2)

        # F5 is the same reload as Ctrl+R, from wherever the page now is.
        nested_shown = self.server.wait_report("shown")
        self.key("F5")
        again = self.server.wait_request(lambda r: r.path == "/app/cache-reset" and r not in (reset, nested))
        self.assertEqual(again.param("redirect"), nested_shown)
        self.assertEqual(len(self.cache_resets()), 3)
        self.assert_no_failure_lines()

    def test_check_update_shortcut_fires_the_page_event(self):
        self.x("mousemove", "--window", self.main[0], 400, 700)
        self.x("click", 1)  # focus the page body, not the text field
        self.key("ctrl+shift+u")
        self.assertEqual(self.server.wait_report("update"),
                         {"manual": True, "type": "boolean", "keys": ["manual"]})
        self.assertEqual(self.cache_resets(), [])
        self.assert_no_failure_lines()

    def test_right_clicks_open_the_context_menus_and_their_items_act(self):
        _, _, _, width, height = self.main
        # Make some history: the cache-reset page after the start page.
        self.key("ctrl+r")
        after_reset = self.server.wait_report("shown")
        self.assertTrue(after_reset.startswith("/app/cache-reset?"))

        # On the text field: 14 entries in groups of 2, 4, 4 and 1 items. Its seventh
        # item, below two separators, is "返回" (in the 9-entry menu it would be the
        # update item).
        shown = self.choose_at((width // 3, height // 5), row_centre(6, 2), lambda: self.report_soon("shown"),
                               "context-menu-editable.png")
        self.assertEqual(shown, self.first)

        # On plain text: 9 entries in groups of 2, 4 and 1 items. Its seventh item,
        # below two separators, is "检查更新" (in the 14-entry menu: "返回").
        update = self.choose_at((width // 3, height * 3 // 4), row_centre(6, 2), lambda: self.report_soon("update"),
                                "context-menu-plain.png")
        self.assertEqual(update, {"manual": True, "type": "boolean", "keys": ["manual"]})

        # "重新加载" (fifth item, below one separator) is the menu bar's cache-aware reload.
        seen = len(self.server.requests)
        reset = self.choose_at((width // 3, height * 3 // 4), row_centre(4, 1),
                               lambda: self.request_soon("/app/cache-reset", seen))
        self.assertEqual(reset.param("redirect"), self.first)
        self.assertTrue(reset.param("desktop_reset").isdigit())
        self.assert_no_failure_lines()


# Reports what it finds in the page's local storage as early as it can, then leaves
# its own mark there.
STORED = page("<p>stored</p>", head="<script>const seen = localStorage.getItem('kept');"
              " localStorage.setItem('kept', 'old'); report('seen', seen);</script>")


class ClearCacheTest(ShellTest):
    def test_clear_cache_and_reload_shows_a_page_without_the_old_data(self):
        server = self.serve({"/app": STORED, "/app/cache-reset": STORED})
        shell = self.shell(server.origin() + "/app")
        self.assertIsNone(server.wait_report("seen"))
        shell.wait_revealed()
        # A plain reload keeps the data: the page finds its mark.
        shell.key("ctrl+r")
        self.assertEqual(server.wait_report("seen"), "old")
        shell.key("ctrl+shift+r")
        self.assertIsNone(server.wait_report("seen"))
        self.assertEqual([l for l in shell.own_lines() if "失败" in l], [])


# Asks for the context menu 2,000 times at once and reports how the calls were
# answered, counted by answer.
FLOOD = page("<p>flood</p>", head="""<script>
addEventListener('load', async () => {
  const calls = [];
  for (let i = 0; i < 2000; i++) calls.push(window.__QVA_IPC__.invoke('show_web_context_menu', { editable: i % 2 === 0 }));
  const answers = {};
  for (const s of await Promise.allSettled(calls)) {
    const key = s.status === 'fulfilled' ? 'ok ' + JSON.stringify(s.value) : 'err ' + s.reason;
    answers[key] = (answers[key] || 0) + 1;
  }
  report('answers', answers);
});
</script>""")


class PopupFloodTest(ShellTest):
    def test_a_flood_of_context_menu_requests_is_answered_whole(self):
        server = self.serve({"/app": FLOOD})
        shell = self.shell(server.origin() + "/app")
        self.assertEqual(server.wait_report("answers"), {"ok null": 2000})
        self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
