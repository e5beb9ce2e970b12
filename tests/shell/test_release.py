"""From the release command to a user's installation that updates itself.

scripts/release.sh makes release 1.0.9 from these sources, signed with the update
test build's throwaway key (tests/update_e2e) and built to trust it. A 1.0.8 bundle
(`cmake --install` of this build folder, whose program is the update test build that
asks https://127.0.0.1:<port>/...) is installed with its bin/zelvora-install into a
temporary data home. The loopback HTTPS server serves exactly the release command's
release.json and archive. Pressing the demo page's update button installs 1.0.9 in
place; after the restart the page's bridge object reports appVersion "1.0.9" and the
user's desktop entry still validates and starts the installed program.

The release command runs as the fixture update_e2e.release_command (tests/update_e2e),
outside the display lock; its Release build folder is kept, so that a later run
builds only what changed.
"""

import base64
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

from harness import GUARD, ShellTest, SHELL
from test_update import ARCH, OBSERVER, UpdateServer, demo_server, load_e2e

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.dirname(os.path.abspath(SHELL))
CMAKE = os.environ.get("ZELVORA_CMAKE", "cmake")
ID = os.environ.get("ZELVORA_IDENTIFIER", "example.zelvora.desktop")

# The demo page's observer, whose layout reports also carry the bridge's version.
VERSION_OBSERVER = OBSERVER.replace(
    "innerWidth: innerWidth,",
    "innerWidth: innerWidth, appVersion: window.QVA_APP_SHELL_BRIDGE && window.QVA_APP_SHELL_BRIDGE.appVersion,", 1)
assert VERSION_OBSERVER != OBSERVER


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (args[:2], r.returncode, r.stderr[-4000:]))
    return r


class ReleaseTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.e2e = load_e2e()
        self.work = tempfile.mkdtemp(prefix="zelvora-release-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def release(self, www):
        """The release command's output (the update_e2e.release_command fixture), copied
        into the folder the update server serves."""
        shutil.copytree(self.e2e["release_out"], www)
        with open(os.path.join(www, "release.json"), encoding="utf-8") as f:
            return json.load(f)

    def install_old_bundle(self, data):
        """A 1.0.8 bundle whose program is the update test build, installed for the user."""
        stage = os.path.join(self.work, "unpacked", "Zelvora.app")
        run([CMAKE, "--install", BUILD, "--prefix", stage])
        shutil.copy2(self.e2e["program"], os.path.join(stage, "bin", "zelvora"))
        run([os.path.join(stage, "bin", "zelvora-install")], env=dict(os.environ, XDG_DATA_HOME=data))
        return os.path.join(data, "zelvora", "Zelvora.app")

    def wait_layout(self, page, version):
        while True:
            layout = page.wait_report("layout")
            if layout["appVersion"] == version and layout["innerHeight"] >= 500:
                return layout

    def test_release_command_output_updates_a_user_installation(self):
        www = os.path.join(self.work, "www")
        doc = self.release(www)

        # What the release command wrote.
        archive_name = "Zelvora-1.0.9-linux-%s.app.tar.gz" % ARCH
        key = "linux-%s-app" % ARCH
        self.assertEqual(set(doc), {"version", "notes", "pub_date", "platforms"})
        self.assertEqual((doc["version"], doc["notes"]), ("1.0.9", "修复与改进"))
        # Merged into the document that held another platform's entry, which stays.
        with open(os.path.join(ROOT, "tests", "update_e2e", "release-seed.json"), encoding="utf-8") as f:
            seed = json.load(f)
        self.assertEqual(sorted(doc["platforms"]), sorted([key, "darwin-aarch64"]))
        self.assertEqual(doc["platforms"]["darwin-aarch64"], seed["platforms"]["darwin-aarch64"])
        self.assertEqual(doc["platforms"][key]["url"],
                         "https://127.0.0.1:%d/files/%s" % (self.e2e["port"], archive_name))
        with open(os.path.join(www, archive_name + ".minisig"), "rb") as f:
            self.assertEqual(base64.b64decode(doc["platforms"][key]["signature"]), f.read())
        run([self.e2e["minisign"], "-V", "-p", self.e2e["public_key"], "-m", os.path.join(www, archive_name)])
        with tarfile.open(os.path.join(www, archive_name)) as t:
            names = t.getnames()
        self.assertIn("Zelvora.app/bin/zelvora", names)
        self.assertTrue(all(n == "Zelvora.app" or n.startswith("Zelvora.app/") for n in names), names)
        debs = [n for n in os.listdir(www) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(www))
        self.assertTrue(debs[0].startswith("zelvora_1.0.9-1_"))

        # The user's 1.0.8 installation.
        data = os.path.join(self.work, "home", ".local", "share")
        bundle = self.install_old_bundle(data)
        program = os.path.join(bundle, "bin", "zelvora")
        entry = os.path.join(data, "applications", "%s.desktop" % ID)

        updates = UpdateServer(www, self.e2e["port"], self.e2e["server_cert"], self.e2e["server_key"])
        self.addCleanup(updates.stop)
        updates.release = doc
        html = demo_server.load_page("app.html").replace("</body>", VERSION_OBSERVER + "</body>", 1)
        page = self.serve({"/app": html})
        shell = self.shell(page.origin() + "/app", program=program, env={"XDG_DATA_HOME": data})
        shell.wait_revealed()
        layout = self.wait_layout(page, "1.0.8")
        pid = shell.proc.pid

        _, _, _, width, height = shell.main_window()
        shell.click_in_main(round(layout["x"] + (width - layout["innerWidth"])),
                            round(layout["y"] + (height - layout["innerHeight"])))

        # The same process, now the 1.0.9 program, shows the page again.
        self.wait_layout(page, "1.0.9")
        self.assertEqual(shell.proc.pid, pid)
        self.assertIsNone(shell.proc.poll())
        self.assertEqual([r["path"] for r in updates.requests()], [
            "/app/api/native/updater/linux/%s/1.0.8?channel=prod&bundle_type=app" % ARCH,
            "/files/" + archive_name])

        # The bundle in place is the release's; the user's entry still starts it. The
        # 1.0.9 shell has reached its event loop, so its trial has passed: the 1.0.8
        # bundle kept beside it goes, off the shell's main thread.
        beside = lambda: sorted(os.listdir(os.path.dirname(bundle)))
        deadline = time.monotonic() + GUARD
        while beside() != ["Zelvora.app", "installed"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(beside(), ["Zelvora.app", "installed"])
        with open(os.path.join(bundle, "share", "metainfo", "%s.metainfo.xml" % ID), encoding="utf-8") as f:
            self.assertIn('<release version="1.0.9"', f.read())
        with open(program, "rb") as a, open(self.e2e["program"], "rb") as b:
            self.assertNotEqual(a.read(), b.read())
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry, encoding="utf-8") as f:
            self.assertIn('\nExec="%s"\n' % program, f.read())


if __name__ == "__main__":
    unittest.main()
