"""One shell per session when a session bus is reachable.

The other shell tests run without a session bus (every launch on its own); here a
private dbus-daemon stands in for a desktop session's bus. A second launch hands over
to the running shell through the bus (the identifier is the bus name) and ends at
once, without windows of its own; the running shell goes on. The bus carries that
activation and nothing else: no process on it can work the shell's menus.
"""

import os
import subprocess
import time
import unittest

from harness import ShellTest, free_port, page

ID = os.environ.get("ZELVORA_IDENTIFIER", "example.zelvora.desktop")

# Every action name the shell's menus have used, with the targets of its custom items.
MENU_IDS = ["menu.view.back", "menu.view.forward", "menu.view.reload", "menu.view.clear-cache-reload",
            "menu.help.check-update", "menu.help.website"]
STANDARD = ["about", "hide", "quit", "close", "undo", "redo", "cut", "copy", "paste", "select-all", "minimize",
            "zoom", "fullscreen"]
ACTIONS = ([(name, menu_id) for name in ("menu-item", "popup-item") for menu_id in MENU_IDS] +
           [("std-" + name, None) for name in STANDARD])

# Counts the update events it is sent, and reports each with its number.
COUNTING = page("<p>app</p>", head="<script>let updates = 0;"
                "addEventListener('qva-native-check-update', () => report('update', ++updates));</script>")


class SingleInstanceTest(ShellTest):
    def session_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        return address

    def owner(self, address):
        """The unique bus name that owns the identifier, or None."""
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + ID],
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), capture_output=True, text=True)
        return r.stdout.split('"')[1] if r.returncode == 0 else None

    def test_second_launch_hands_over_to_the_running_shell(self):
        address = self.session_bus()
        env = {"DBUS_SESSION_BUS_ADDRESS": address, "GTK_A11Y": "none"}
        server = self.serve({"/app": page("<p>first</p>")}, port=free_port())
        first = self.shell(server.origin() + "/app", env=env)
        first.wait_revealed()
        owner = self.owner(address)
        self.assertIsNotNone(owner, "the running shell owns its identifier on the bus")
        loads = len([r for r in server.requests if r.path == "/app"])

        second = self.shell(server.origin() + "/app", env=env)
        self.assertEqual(second.wait_exit(), 0, second.stderr_lines)
        self.assertEqual(second.own_lines(), [])

        time.sleep(1)  # anything the hand-over would wrongly start has had time to show
        self.assertIsNone(first.proc.poll(), "the running shell goes on")
        self.assertEqual(len(first.windows()), 1, "one main window, no second shell's windows")
        self.assertEqual(len([r for r in server.requests if r.path == "/app"]), loads, "no second page load")
        self.assertEqual(self.owner(address), owner)


    def test_the_bus_cannot_work_the_menus(self):
        address = self.session_bus()
        env = {"DBUS_SESSION_BUS_ADDRESS": address, "GTK_A11Y": "none"}
        server = self.serve({"/app": COUNTING, "/app/cache-reset": COUNTING}, port=free_port())
        shell = self.shell(server.origin() + "/app", env=env)
        shell.wait_revealed()
        bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)

        def call(*args):
            return subprocess.run(["gdbus", "call", "--session", "--dest", ID, "--object-path",
                                   "/" + ID.replace(".", "/")] + list(args), env=bus_env, capture_output=True,
                                  text=True)

        listed = call("--method", "org.gtk.Actions.List")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.strip(), "(@as [],)")
        # Whether an unknown name is answered with an error depends on the GLib version;
        # what counts is that nothing happens.
        for name, target in ACTIONS:
            parameter = "[<%r>]" % target if target else "@av []"
            for method in ("org.gtk.Actions.Activate", "org.freedesktop.Application.ActivateAction"):
                call("--method", method, name, parameter, "@a{sv} {}")

        # The shell handled every call before it answered; a real key press now is the
        # first update event the page sees, nothing quit, opened or reloaded.
        shell.key("ctrl+shift+u")
        self.assertEqual(server.wait_report("update"), 1)
        self.assertIsNone(shell.proc.poll())
        self.assertEqual(len(shell.windows()), 1)
        self.assertEqual([r for r in server.requests if r.path == "/app/cache-reset"], [])

        # Activation still works: a second launch hands over and ends.
        second = self.shell(server.origin() + "/app", env=env)
        self.assertEqual(second.wait_exit(), 0, second.stderr_lines)
        self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
