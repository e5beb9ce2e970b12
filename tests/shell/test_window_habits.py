"""Window habits of the real shell under a window manager: the main window is
named, keeps its size, position and maximised state from one run to the next, and
starts as a new window when what it kept is corrupt or unreadable."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import IDENTIFIER, ShellTest, display_with_window_manager, frame_extents, outer_frame, page

SCREEN = (1920, 1080)
APP = page("<p>app</p>", head="<script>addEventListener('pageshow', () => report('shown', location.pathname));"
                              "</script>")
STATE_NAME = "main-window.json"


class WindowHabitsTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.display = display_with_window_manager(self, *SCREEN)
        self.server = self.serve({"/app": APP})
        self.state_home = tempfile.mkdtemp(prefix="zelvora-state-")
        self.addCleanup(shutil.rmtree, self.state_home, True)

    def state_file(self):
        return os.path.join(self.state_home, IDENTIFIER, STATE_NAME)

    def start(self):
        shell = self.shell(self.server.origin() + "/app",
                           env={"DISPLAY": self.display, "XDG_STATE_HOME": self.state_home})
        main = shell.wait_revealed()
        return shell, main[0]

    def x(self, shell, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=shell.env)

    def settled_frame(self, shell, wid, want=None):
        """The frame once the window manager has stopped moving it (and, with `want`,
        once it is there)."""
        last = [None]

        def steady():
            now = outer_frame(shell.env, wid)
            same = now == last[0]
            last[0] = now
            if want is not None and now != want:
                return None
            return now if same else None

        return shell.wait_until(lambda: steady() or (time.sleep(0.2) and None), "the window to settle")

    def maximized(self, shell, wid):
        state = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=shell.env, capture_output=True,
                               text=True).stdout
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def quit(self, shell, wid, keys="ctrl+q"):
        """Ends the shell with a key: Ctrl+Q quits, the window manager's Alt+F4
        closes the window (and with its last window the shell ends)."""
        self.x(shell, "windowactivate", "--sync", wid)
        self.x(shell, "key", "--clearmodifiers", keys)
        self.assertEqual(shell.wait_exit(), 0)

    def test_size_position_and_maximised_state_survive_a_restart(self):
        shell, wid = self.start()
        # Window lists and task bars name the window by its title.
        name = subprocess.run(["xdotool", "getwindowname", wid], env=shell.env, capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(name, "Zelvora")
        first = self.settled_frame(shell, wid)
        self.assertEqual(shell.own_lines(), [])  # nothing kept yet is no error
        # Somewhere else, smaller than the start size, as a user would leave it.
        self.x(shell, "windowsize", wid, 1200, 800)
        self.x(shell, "windowmove", wid, 150, 90)
        moved = self.settled_frame(shell, wid)
        self.assertNotEqual(moved, first)
        self.quit(shell, wid)

        again, wid = self.start()
        self.settled_frame(again, wid, want=moved)
        self.assertFalse(self.maximized(again, wid))

        # Maximised with a double click on the title bar; the next start is maximised.
        x, y, width, _ = moved
        _, _, top, _ = frame_extents(again.env, wid)
        self.x(again, "mousemove", x + width // 2, y + top // 2, "click", "--repeat", 2, 1)
        again.wait_until(lambda: self.maximized(again, wid), "the window to be maximised")
        self.quit(again, wid, "alt+F4")

        third, wid = self.start()
        third.wait_until(lambda: self.maximized(third, wid), "the window to start maximised")
        # Back from maximised, it is where and as large as it was before.
        _, _, top, _ = frame_extents(third.env, wid)
        self.x(third, "mousemove", SCREEN[0] // 2, top // 2, "click", "--repeat", 2, 1)
        self.settled_frame(third, wid, want=moved)
        self.assertEqual(third.own_lines(), [])

    def test_kept_geometry_that_is_corrupt_unreadable_or_off_screen_is_ignored(self):
        # Each case: what is in the state file's place, and whether it is refused
        # with a line (a position on no monitor is not an error: the size is kept).
        good = {"x": 100, "y": 80, "width": 1200, "height": 800, "maximized": False}

        def text(**changes):
            return json.dumps(dict(good, **changes))

        # The file's exact shape is the unit test's; here one of each way a start
        # meets a bad file.
        cases = [
            ("not JSON", "{\"x\": 100, \"y\": 80, \"width\": 1200,", True),
            ("a size as text", text(width="1200"), True),
            ("unreadable (a folder)", None, True),
            ("on no monitor", text(x=5000, y=3000), False),
        ]
        # The size and place a new window gets, for comparison.
        shell, wid = self.start()
        fresh = self.settled_frame(shell, wid)
        # Else a refused file could not be told from a taken one.
        self.assertNotEqual(self.inner_size(shell, wid), (1200, 800))
        shell.stop()
        path = self.state_file()
        for name, content, refused in cases:
            with self.subTest(name):
                if os.path.isdir(path):
                    os.rmdir(path)
                elif os.path.exists(path):
                    os.unlink(path)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if content is None:
                    os.mkdir(path)
                else:
                    with open(path, "w") as f:
                        f.write(content)
                shell, wid = self.start()
                if refused:
                    self.settled_frame(shell, wid, want=fresh)
                    lines = shell.wait_until(shell.own_lines, "the line that says the file is ignored")
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("window geometry ignored: "), lines)
                    self.assertIn(path, lines[0])
                else:
                    # Placed as a new window (centred), at the kept size.
                    frame = self.settled_frame(shell, wid)
                    self.assertEqual(self.inner_size(shell, wid), (1200, 800))
                    self.assertLessEqual(abs(frame[0] - (SCREEN[0] - frame[0] - frame[2])), 2)
                    self.assertEqual(shell.own_lines(), [])
                shell.stop()

    def inner_size(self, shell, wid):
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True,
                             env=shell.env).stdout
        v = dict(line.split("=", 1) for line in geo.split() if "=" in line)
        return int(v["WIDTH"]), int(v["HEIGHT"])


if __name__ == "__main__":
    unittest.main()
