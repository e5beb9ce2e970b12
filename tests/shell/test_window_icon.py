"""The main window's icon: the icon theme's, under the identifier, once a user
installation put it there; otherwise the built-in 32 x 32 icon."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ShellTest, SHELL, free_port, page

BUILD = os.path.dirname(os.path.abspath(SHELL))
CMAKE = os.environ.get("ZELVORA_CMAKE", "cmake")


class WindowIconTest(ShellTest):
    def icon_sizes(self, shell):
        wid = shell.main_window()[0]
        out = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], capture_output=True, text=True,
                             env=shell.env).stdout
        return re.findall(r"Icon \((\d+) x (\d+)\)", out)

    def test_theme_icon_when_installed_else_the_built_in_one(self):
        work = tempfile.mkdtemp(prefix="zelvora-icon-")
        self.addCleanup(shutil.rmtree, work, True)
        bundle = os.path.join(work, "unpacked", "Zelvora.app")
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", bundle], check=True, capture_output=True)
        installed = os.path.join(work, "installed")
        subprocess.run([os.path.join(bundle, "bin", "zelvora-install")], check=True, capture_output=True,
                       env=dict(os.environ, XDG_DATA_HOME=installed))

        server = self.serve({"/app": page("<p>icon</p>")}, port=free_port())
        cases = [("no installation", os.path.join(work, "empty"), [("32", "32")]),
                 ("installed for the user", installed, [("32", "32"), ("48", "48"), ("64", "64"), ("128", "128")])]
        for what, data, sizes in cases:
            with self.subTest(what):
                shell = self.shell(server.origin() + "/app", env={"XDG_DATA_HOME": data})
                try:
                    shell.wait_revealed()
                    self.assertEqual(self.icon_sizes(shell), sizes)
                finally:
                    shell.stop()
                    self._shells.remove(shell)


if __name__ == "__main__":
    unittest.main()
