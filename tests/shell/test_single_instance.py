"""One shell per session when a session bus is reachable.

The other shell tests run without a session bus (every launch on its own); here a
private dbus-daemon stands in for a desktop session's bus. A second launch hands over
to the running shell through the bus (the identifier is the bus name) and ends at
once, without windows of its own; the running shell goes on.
"""

import os
import subprocess
import time
import unittest

from harness import ShellTest, free_port, page

ID = os.environ.get("ZELVORA_IDENTIFIER", "example.zelvora.desktop")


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


if __name__ == "__main__":
    unittest.main()
