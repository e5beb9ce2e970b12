"""Find and print in the real shell, driven by real keys.

Ctrl+F opens the find bar over the page: typing searches, the bar says how many
matches the page holds (read as a screen reader reads it, from the accessibility
bus), Enter and Shift+Enter move the page's selection from match to match, and
Escape closes the bar and gives the keyboard back to the page, none of what was
typed into the bar having reached it. Ctrl+P opens the system print dialog:
Escape closes it with the shell still answering, and printing to a file writes
the page as a PDF."""

import json
import os
import subprocess
import time

from harness import Shell, ShellTest, page

TITLE = "Find and print"
# The word three times, the last one capitalised (the search ignores case); each
# in an element of its own, so that the page can say which one is selected.
APP = page(
    "<p style='font-size:28px'>The <span id='m1'>lantern</span> was lit at dusk.</p>"
    "<p style='font-size:28px'>Nobody carried a second <span id='m2'>lantern</span> up the hill.</p>"
    "<p style='font-size:28px'>By morning the third <span id='m3'>Lantern</span> had gone out.</p>",
    head="<script>"
    "document.title = %s;"
    "let keys = 0;"
    "document.addEventListener('keydown', (e) => report('key', {n: ++keys, key: e.key}));"
    "document.addEventListener('selectionchange', () => {"
    "  const s = getSelection();"
    "  if (!s.rangeCount || s.isCollapsed) return;"
    "  const at = s.anchorNode.nodeType === 1 ? s.anchorNode : s.anchorNode.parentElement;"
    "  report('selection', {id: at ? at.id : '', text: s.toString()});"
    "});"
    "addEventListener('load', () => report('shown'));"
    "</script>" % json.dumps(TITLE))

MODIFIERS = {"Control", "Shift", "Alt", "Meta"}
# Debian's Python has the accessibility bindings (python3-pyatspi).
SYSTEM_PYTHON = "/usr/bin/python3"
A11Y_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_tree.py")


class FindPrintTest(ShellTest):
    def start(self, env=None):
        self.server = self.serve({"/app": APP})
        shell = Shell(self.server.origin() + "/app", env=env)
        # GTK's print-to-file printer writes into the user's Documents folder.
        self.documents = os.path.join(shell.home, "Documents")
        os.makedirs(self.documents)
        config = shell.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        self._shells.append(shell)
        self.shell_ = shell.start()
        self.server.wait_report("shown")
        # Shortcuts act on the window in use: the main one, once the loading
        # window has gone.
        self.main = self.shell_.wait_revealed()

    def key(self, *keys):
        self.shell_.key(*keys)

    def type_text(self, text):
        self.shell_.xdotool("type", "--delay", 60, text)

    def wait_selection(self, expected_id):
        """The page's next selection that lies in the element `expected_id`."""
        while True:
            selection = self.server.wait_report("selection")
            if selection["id"] == expected_id:
                return selection

    def page_keys(self, until):
        """Keys the page received (modifiers left out) up to the key `until`, in order."""
        seen = []
        while not any(k["key"] == until for k in seen):
            seen.append(self.server.wait_report("key"))
        return [k["key"] for k in sorted(seen, key=lambda k: k["n"]) if k["key"] not in MODIFIERS]

    # --- the accessibility bus ------------------------------------------------------

    def session_bus(self):
        """A session bus of this test's own, with the accessibility bus behind it."""
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(daemon.stdout.close)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        return daemon.stdout.readline().strip()

    def tree(self):
        out = subprocess.run([SYSTEM_PYTHON, A11Y_TREE, str(self.shell_.proc.pid)], env=self.shell_.env,
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def find_bar(self):
        """The find bar's controls by role as the accessibility bus shows them; None
        while the bar is not shown."""
        nodes = self.tree()
        bars = [i for i, n in enumerate(nodes) if n["role"] == "form" and n["name"] == "查找栏"]
        if not bars:
            return None
        start = bars[0]
        inside = []
        for n in nodes[start + 1:]:
            if n["depth"] <= nodes[start]["depth"]:
                break
            inside.append(n)
        return {"entry": [n for n in inside if n["role"] == "entry"],
                "status": [n for n in inside if n["role"] == "status bar"],
                "buttons": [n["name"] for n in inside if n["role"] == "push button"],
                # The web view bears its page's title.
                "page focused": any(n["role"] == "filler" and n["name"] == TITLE and "focused" in n["states"]
                                    for n in nodes)}

    def open_find_bar(self):
        """Ctrl+F, then waits as a person would for the bar's entry to have the keyboard:
        the web view hands the key to its page first and only then to the window, and
        letters typed in between are the page's."""
        self.key("ctrl+f")

        def ready():
            bar = self.find_bar()
            return bar if bar and bar["entry"] and "focused" in bar["entry"][0]["states"] else None
        return self.shell_.wait_until(ready, "the find bar's entry to have the keyboard")

    def wait_bar(self, status, entry_text):
        last = []

        def shown():
            bar = self.find_bar()
            last[:] = [bar]
            if not bar or not bar["status"] or not bar["entry"]:
                return None
            if bar["status"][0]["text"] != status or bar["entry"][0]["text"] != entry_text:
                return None
            return bar
        try:
            return self.shell_.wait_until(shown, "the find bar to show %r with %r" % (entry_text, status))
        except AssertionError as e:
            raise AssertionError("%s; last seen: %r" % (e, last)) from None

    # --- tests ------------------------------------------------------------------------

    def test_find_bar_counts_steps_through_matches_and_gives_the_keyboard_back(self):
        self.start(env={"DBUS_SESSION_BUS_ADDRESS": self.session_bus()})
        self.assertIsNone(self.find_bar())

        self.open_find_bar()
        self.type_text("lantern")
        bar = self.wait_bar("3 个匹配", "lantern")
        entry = bar["entry"][0]
        self.assertEqual(entry["name"], "在页面中查找")
        self.assertIn("focused", entry["states"])
        self.assertEqual(bar["buttons"], ["上一个匹配", "下一个匹配", "关闭查找栏"])
        self.assertEqual(self.wait_selection("m1")["text"], "lantern")

        # Enter goes on, Shift+Enter back, both around the end of the page.
        for keys, expected in [("Return", "m2"), ("Return", "m3"), ("Return", "m1"), ("shift+Return", "m3"),
                               ("shift+Return", "m2")]:
            with self.subTest(keys=keys, expected=expected):
                self.key(keys)
                self.wait_selection(expected)

        # Escape closes the bar; the keyboard is the page's again.
        self.key("Escape")
        self.shell_.wait_until(lambda: self.find_bar() is None, "the find bar to close")
        self.type_text("zq")
        self.assertEqual(self.page_keys(until="q"), ["z", "q"])

        # Ctrl+F again: the bar holds the last search, selected, so typing replaces it.
        self.open_find_bar()
        self.type_text("zeppelin")
        bar = self.wait_bar("无匹配", "zeppelin")
        self.assertFalse(bar["page focused"])
        self.key("Escape")
        self.shell_.wait_until(lambda: self.find_bar() is None, "the find bar to close")
        self.assertEqual([l for l in self.shell_.own_lines()], [])

    def test_print_dialog_closes_with_escape_and_prints_to_a_file(self):
        self.start()
        main = self.main[0]

        def dialog():
            others = [w for w in self.shell_.windows() if w[0] != main]
            return others[0] if others else None

        self.key("ctrl+p")
        shown = self.shell_.wait_until(dialog, "the print dialog")
        self.shell_.xdotool("windowfocus", "--sync", shown[0])  # no window manager here
        self.shell_.xdotool("key", "Escape")
        self.shell_.wait_until(lambda: dialog() is None, "the print dialog to close")
        # The shell goes on: the page takes keys again.
        self.key("k")
        self.assertEqual(self.page_keys(until="k")[-1], "k")

        # Print to GTK's file printer: choose it in the printer list, then Print
        # (Alt+P). The list fills in as the printers are found: the keys are given
        # again while the dialog stays open.
        self.key("ctrl+p")
        shown = self.shell_.wait_until(dialog, "the print dialog")
        output = os.path.join(self.documents, "output.pdf")
        while dialog() is not None and not os.path.exists(output):
            self.shell_.xdotool("windowfocus", "--sync", shown[0])
            self.shell_.xdotool("key", "Down", "space", "alt+p")
            time.sleep(1)  # pacing between tries, not a measurement

        def printed():
            if not os.path.exists(output):
                return None
            with open(output, "rb") as f:
                data = f.read()
            return data if data.rstrip().endswith(b"%%EOF") else None

        pdf = self.shell_.wait_until(printed, "the printed PDF")
        self.assertTrue(pdf.startswith(b"%PDF-"))
        self.assertIn(b"/Title (%s)" % TITLE.encode(), pdf)
        self.assertIn(b"/Type /Page", pdf)
        self.assertEqual([l for l in self.shell_.own_lines()], [])


# A page that asks to be printed twice once it has loaded, with no key pressed.
# (While a page loads, the engine folds its print() calls into one.)
SELF_PRINTING = page("<p>print me</p>", head="""<script>
addEventListener('load', () => setTimeout(() => { print(); print(); report('asked'); }, 0));
</script>""")


class PagePrintTest(ShellTest):
    """print() from a page: a page the permission tables grant gets the dialog Ctrl+P
    opens, one at a time; any other page gets nothing, and one line says so. The
    engine's own dialog would hold print() until it closed, so the page's report
    arriving means no such dialog is open."""

    def test_only_granted_pages_get_the_dialog_and_only_one(self):
        for host, granted in (("127.0.0.1", True), ("127.0.0.2", False)):
            with self.subTest(host=host):
                server = self.serve({"/app": SELF_PRINTING}, host=host)
                shell = self.shell(server.origin() + "/app")
                try:
                    self.check_page_print(shell, server, granted)
                finally:
                    shell.stop()
                    server.stop()

    def check_page_print(self, shell, server, granted):
        server.wait_report("asked")
        # The dialog is small, like the loading window: windows other than the main
        # one, once the loading window is gone.
        main = shell.wait_until(shell.main_window, "the main window")[0]
        ignored = "已忽略页面的打印请求：%s/app?desktop_boot=" % server.origin()
        if not granted:
            shell.wait_revealed()
            shell.wait_until(lambda: [l.startswith(ignored) for l in shell.own_lines()] == [True, True],
                             "two lines for two requests")
            self.assertEqual([w for w in shell.windows() if w[0] != main], [])
            return

        def dialogs():
            # The loading window has no title; the dialog has one.
            return [w for w in shell.windows() if w[0] != main and subprocess.run(
                ["xdotool", "getwindowname", w[0]], capture_output=True, text=True, env=shell.env).stdout.strip()]

        shown = shell.wait_until(dialogs, "the print dialog")
        self.assertEqual(len(shown), 1, shown)
        shell.xdotool("windowfocus", "--sync", shown[0][0])
        shell.xdotool("key", "Escape")
        shell.wait_until(lambda: not dialogs(), "the print dialog to close")
        self.assertEqual(shell.own_lines(), [])
