"""What a screen reader sees of the shell: the accessibility tree on a private
session bus, read with pyatspi as assistive technologies read it."""

import json
import os
import signal
import subprocess
import unittest

from harness import ShellTest, page

# Debian's Python has the accessibility bindings (python3-pyatspi).
SYSTEM_PYTHON = "/usr/bin/python3"
A11Y_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_tree.py")
TITLE = "课程表"


def subtree(nodes, index):
    """The nodes below nodes[index], in tree order."""
    inside = []
    for n in nodes[index + 1:]:
        if n["depth"] <= nodes[index]["depth"]:
            break
        inside.append(n)
    return inside


class AccessibilityTest(ShellTest):
    def setUp(self):
        super().setUp()
        # A session bus of its own: the toolkit finds the accessibility bus through it.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                    start_new_session=True)
        self.address = self.bus.stdout.readline().strip()

    def tearDown(self):
        super().tearDown()
        os.killpg(self.bus.pid, signal.SIGTERM)  # the buses it started with it
        self.bus.wait()
        self.bus.stdout.close()

    def tree(self, shell):
        return json.loads(subprocess.run([SYSTEM_PYTHON, A11Y_TREE, str(shell.proc.pid)], env=shell.env,
                                         capture_output=True, text=True, check=True).stdout)

    def main_window(self, shell):
        """The window with the menu bar as the bus shows it: (its node, the nodes below
        it); None until the page's title has reached the tree."""
        nodes = self.tree(shell)
        for i, n in enumerate(nodes):
            inside = subtree(nodes, i)
            if n["role"] == "frame" and any(c["role"] == "menu bar" for c in inside):
                if any(c["name"] == TITLE for c in inside):
                    return n, inside
        return None

    def test_main_window_and_menu_bar_are_named(self):
        server = self.serve({"/app": page("<h1>hello</h1>").replace("<title>t</title>", "<title>%s</title>" % TITLE)})
        shell = self.shell(server.origin() + "/app", env={"DBUS_SESSION_BUS_ADDRESS": self.address})
        shell.wait_revealed()
        main, inside = shell.wait_until(lambda: self.main_window(shell), "the main window with its page's title")
        self.assertEqual(main["name"], "Zelvora")
        # The application itself bears the product's name, not its identifier.
        self.assertEqual([(n["role"], n["name"]) for n in self.tree(shell) if n["depth"] == 0],
                         [("application", "Zelvora")])
        bar = [i for i, n in enumerate(inside) if n["role"] == "menu bar"][0]
        self.assertEqual(inside[bar]["name"], "菜单栏")
        menus = [n["name"] for n in subtree(inside, bar) if n["depth"] == inside[bar]["depth"] + 1]
        self.assertEqual(menus, ["Zelvora", "文件", "编辑", "显示", "窗口", "帮助"])
        # Before GTK 4.14 the web view is all a screen reader finds of the page: it
        # bears the page's title.
        self.assertEqual([n["role"] for n in inside if n["name"] == TITLE], ["filler"])


if __name__ == "__main__":
    unittest.main()
