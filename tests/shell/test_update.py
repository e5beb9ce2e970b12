"""The whole in-app update in the real shell, from the demo application's update button
to the restart into the new release.

The shell under test is the test build `zelvora_update_e2e` (tests/update_e2e): the same
program, whose update endpoint is https://127.0.0.1:<port>/app/api/native/updater/...,
which trusts a CA made in the build folder and verifies releases with a key pair made
there. Its facts come from update_e2e.json in the build folder.

Each test installs that program as `Zelvora.app/bin/zelvora` in a temporary folder,
starts it there on the demo page (served on 127.0.0.1:8000, a granted origin), clicks
the page's "检查更新" button with real X11 input, and watches the HTTPS update server
(the updater tests' server, bound to the fixed port), the page, the bundle folder and
the process. The 1.0.9 release is a bundle whose program is a small program that records
how it was started.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import base64
import http.server
import ssl

from harness import GUARD, ShellTest, SHELL

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "updater"))
sys.path.insert(0, os.path.join(ROOT, "demo"))
import update_server  # noqa: E402  (the updater tests' HTTPS server)
import server as demo_server  # noqa: E402  (the demo application)

E2E_FILE = os.environ.get("ZELVORA_UPDATE_E2E") or os.path.join(
    os.path.dirname(os.path.abspath(SHELL)), "tests", "update_e2e", "update_e2e.json")

NO_UPDATE = {"status": "no_update", "current_version": "1.0.8", "version": None,
             "downloaded_bytes": 0, "content_length": None}

# The processor words of the updater for uname's machine names.
ARCH = {"arm64": "aarch64", "armv7l": "armv7", "i386": "i686", "i586": "i686"}.get(
    os.uname().machine, os.uname().machine)

# Reports what the demo page shows in its output box once a command has ended, and
# where its update button is (in the web view's CSS pixels) whenever the layout changes.
OBSERVER = """
<script>
(function () {
  function report(kind, data) {
    return fetch('/report', { method: 'POST', body: JSON.stringify({ kind: kind, data: data }) });
  }
  addEventListener('load', function () {
    // The demo fills its output box with the command's answer, then its update panel.
    var out = document.getElementById('output');
    var panel = document.getElementById('update-status');
    new MutationObserver(function () {
      if (panel.dataset.state === 'pending') { report('pending', null); return; }
      var text = out.textContent;
      report('answer', { state: out.dataset.state, value: text.slice(text.indexOf('\\n') + 1),
                         panel: panel.textContent });
    }).observe(panel, { attributes: true, attributeFilter: ['data-state'] });
    // The main window is shown after its page has loaded: the layout that counts
    // is the one of the shown window.
    function where() {
      var r = document.getElementById('btn-check-update').getBoundingClientRect();
      report('layout', { x: r.left + r.width / 2, y: r.top + r.height / 2,
                         innerWidth: innerWidth, innerHeight: innerHeight });
    }
    addEventListener('resize', where);
    where();
  });
})();
</script>
"""


def load_e2e():
    with open(E2E_FILE, encoding="utf-8") as f:
        return json.load(f)


class UpdateServer:
    """The updater tests' HTTPS server on 127.0.0.1 at the test shell's fixed port.

    The check route answers 204 while `release` is None, otherwise the release
    document; /files/<name> serves the folder `root` with Content-Length."""

    CHECK = "/app/api/native/updater/"

    def __init__(self, root, port, cert, key):
        self.root, self.release = root, None
        self.log = os.path.join(root, "requests.log")
        outer = self
        base = update_server.make_handler(root, self.log, threading.Lock())

        class Handler(base):
            def do_GET(self):
                if not self.path.startswith(UpdateServer.CHECK):
                    return base.do_GET(self)
                self.record()
                if outer.release is None:
                    return self.empty(204)
                body = json.dumps(outer.release).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Threaded(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Threaded(("127.0.0.1", port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# The new release's program (tests/updater/release_program.c, a real program: the
# updater installs nothing else): records its process id, how it was called and
# with how many arguments, then ends.
with open(load_e2e()["release_program"], "rb") as _f:
    NEW_PROGRAM = _f.read()


class UpdateTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.e2e = load_e2e()
        self.work = tempfile.mkdtemp(prefix="zelvora-update-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.www = os.path.join(self.work, "www")
        os.makedirs(self.www)
        self.updates = UpdateServer(self.www, self.e2e["port"], self.e2e["server_cert"], self.e2e["server_key"])
        self.addCleanup(self.updates.stop)
        self.record = os.path.join(self.work, "restarted")

        # The installed application: the test shell as <apps>/Zelvora.app/bin/zelvora.
        self.apps = os.path.join(self.work, "apps")
        self.bundle = os.path.join(self.apps, "Zelvora.app")
        self.program = os.path.join(self.bundle, "bin", "zelvora")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(self.e2e["program"], self.program)
        with open(self.e2e["program"], "rb") as f:
            self.old_program = f.read()

    # --- release making, as a maintainer does it --------------------------------------

    def make_release(self, secret_key, version="1.0.9", entries=None, program=NEW_PROGRAM):
        """Zelvora.app.tar.gz of a bundle of `version` whose bin/zelvora is `program`
        (or of exactly the tar `entries`, see tests/updater/make_archive.py), signed with
        `secret_key` for that version as the release maintainer signs: the trusted
        comment carries version:<version>. Returns the document's url and signature."""
        archive = os.path.join(self.www, "Zelvora.app.tar.gz")
        if entries is not None:
            subprocess.run([sys.executable, os.path.join(ROOT, "tests", "updater", "make_archive.py"), archive],
                           input=json.dumps(entries).encode(), check=True)
        else:
            dist = os.path.join(self.work, "dist")
            app = os.path.join(dist, "Zelvora.app")
            shutil.rmtree(dist, ignore_errors=True)
            os.makedirs(os.path.join(app, "bin"))
            os.makedirs(os.path.join(app, "share"))
            with open(os.path.join(app, "bin", "zelvora"), "wb") as f:
                f.write(program)
            os.chmod(os.path.join(app, "bin", "zelvora"), 0o755)
            with open(os.path.join(app, "share", "release.txt"), "w") as f:
                f.write(version + "\n")
            subprocess.run(["tar", "-czf", archive, "-C", dist, "Zelvora.app"], check=True)
        subprocess.run([self.e2e["minisign"], "-S", "-s", secret_key, "-m", archive,
                        "-t", "zelvora %s version:%s" % (version, version)],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        return {"url": self.updates.url + "/files/Zelvora.app.tar.gz", "signature": signature}

    def other_key(self):
        pub, sec = os.path.join(self.work, "other.pub"), os.path.join(self.work, "other.key")
        subprocess.run([self.e2e["minisign"], "-G", "-W", "-p", pub, "-s", sec], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return sec

    # --- the page ---------------------------------------------------------------------

    def start_on_demo_page(self):
        html = demo_server.load_page("app.html").replace("</body>", OBSERVER + "</body>", 1)
        page = self.serve({"/app": html})
        shell = self.shell(page.origin() + "/app", program=self.program,
                           env={"ZELVORA_TEST_RESTART_RECORD": self.record})
        shell.wait_revealed()
        layout = page.wait_report("layout")
        while layout["innerHeight"] < 500:
            layout = page.wait_report("layout")
        return page, shell, layout

    def press_update_button(self, page, shell, layout):
        """Clicks the demo page's update button with real input; the web view fills
        the window below the menu bar."""
        _, _, _, width, height = shell.main_window()
        x = round(layout["x"] + (width - layout["innerWidth"]))
        y = round(layout["y"] + (height - layout["innerHeight"]))
        shell.click_in_main(x, y)
        page.wait_report("pending")

    def bundle_files(self):
        found = {}
        for folder, _, files in os.walk(self.bundle):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.bundle)] = f.read()
        return found

    # --- tests ------------------------------------------------------------------------

    def test_update_button_installs_the_release_and_restarts_into_it(self):
        self.updates.release = dict(self.make_release(self.e2e["secret_key"]), version="1.0.9",
                                    notes="Fixes", pub_date="2026-01-02T03:04:05Z")
        archive_size = os.path.getsize(os.path.join(self.www, "Zelvora.app.tar.gz"))
        page, shell, layout = self.start_on_demo_page()
        pid = shell.proc.pid
        self.press_update_button(page, shell, layout)

        # The restart: the shell leaves its loop and its process becomes the new
        # release's program (same process id, started as the installed program
        # file, no arguments), which records that and ends.
        self.assertEqual(shell.wait_exit(), 0, shell.stderr_lines)
        with open(self.record) as f:
            self.assertEqual(f.read().split("\n")[:3], [str(pid), self.program, "0"])

        # The bundle folder holds the new release and nothing of the old one. The old
        # bundle is kept beside it, with the marker of the new one's trial, until a
        # shell started from the new bundle reaches its event loop (this release's
        # program is no shell: it never does).
        files = self.bundle_files()
        self.assertEqual(sorted(files), ["bin/zelvora", "share/release.txt"])
        self.assertEqual(files["bin/zelvora"], NEW_PROGRAM)
        self.assertEqual(sorted(os.listdir(self.apps)), [".Zelvora.app.previous", ".Zelvora.app.trial", "Zelvora.app"])
        with open(os.path.join(self.apps, ".Zelvora.app.previous", "bin", "zelvora"), "rb") as f:
            self.assertEqual(f.read(), self.old_program)

        # What the update server saw: one check with the placeholders filled in, then
        # the archive, both from the updater's user agent.
        requests = self.updates.requests()
        self.assertEqual([r["path"] for r in requests], [
            "/app/api/native/updater/linux/%s/1.0.8?channel=prod&bundle_type=app" % ARCH,
            "/files/Zelvora.app.tar.gz"])
        self.assertEqual([r["headers"].get("accept") for r in requests], ["application/json", "application/octet-stream"])
        self.assertEqual({r["headers"].get("user-agent") for r in requests}, {"Zelvora/1.0.8"})

        # The page's answer. The shell requests the restart and then answers, both in
        # one task on its main thread, and leaves its loop right after: the answer is
        # on its way to the web process before the program is replaced. The web
        # view's helper processes outlive the old program long enough for the page
        # to show the answer and report it.
        answer = page.wait_report("answer")
        self.assertEqual(answer["state"], "ok", answer)
        self.assertEqual(answer["value"], json.dumps({
            "status": "installed", "current_version": "1.0.8", "version": "1.0.9",
            "downloaded_bytes": archive_size, "content_length": archive_size}, separators=(",", ":")))
        self.assertEqual(answer["panel"], "已安装 1.0.9（原版本 1.0.8，已下载 %d 字节），应用即将重启。" % archive_size)

    def test_a_release_that_starts_passes_its_trial(self):
        """A signed release whose shell starts (this test shell again): the restart
        into it reaches its event loop, which ends the new bundle's trial: the old
        bundle kept beside it and the marker go, and nothing is said about it."""
        with open(self.e2e["release_shell"], "rb") as f:
            release_shell = f.read()
        self.updates.release = dict(self.make_release(self.e2e["secret_key"], program=release_shell),
                                    version="1.0.9")
        page, shell, layout = self.start_on_demo_page()
        pid = shell.proc.pid
        self.press_update_button(page, shell, layout)

        # (The page's answer may not outlive the restart here: the new shell's start
        # ends the old page's processes. The bundle folder tells what happened.)
        def settled():
            return os.listdir(self.apps) == ["Zelvora.app"] and self.bundle_files()["bin/zelvora"] == release_shell
        deadline = time.monotonic() + GUARD
        while not settled() and time.monotonic() < deadline:
            self.assertIsNone(shell.proc.poll(), shell.stderr_lines)
            time.sleep(0.05)
        self.assertEqual(os.listdir(self.apps), ["Zelvora.app"])
        self.assertEqual(self.bundle_files()["bin/zelvora"], release_shell)
        self.assertIsNone(shell.proc.poll())
        self.assertEqual(shell.proc.pid, pid)
        self.assertEqual([line for line in shell.stderr_lines if line.startswith("updater: ")], [])

    def test_a_release_that_cannot_start_is_swapped_back_at_the_next_start(self):
        """A signed release whose shell ends before its event loop runs (built with a
        release key that does not decode): the restart into it ends at its start; the
        user's next start puts the previous bundle back, says so in one line, and the
        previous shell runs in that start's process."""
        with open(self.e2e["broken_program"], "rb") as f:
            broken = f.read()
        self.updates.release = dict(self.make_release(self.e2e["secret_key"], program=broken), version="1.0.9")
        page, shell, layout = self.start_on_demo_page()
        self.press_update_button(page, shell, layout)

        # The restart: the same process becomes the new release's shell, which fails
        # before its loop runs. Its bundle is in place, the previous one kept.
        self.assertEqual(shell.wait_exit(), 101, shell.stderr_lines)
        shell.wait_output()
        self.assertIn("failed to initialise the updater service", "\n".join(shell.stderr_lines))
        self.assertEqual(self.bundle_files()["bin/zelvora"], broken)
        self.assertEqual(sorted(os.listdir(self.apps)), [".Zelvora.app.previous", ".Zelvora.app.trial", "Zelvora.app"])

        # The user starts the application again.
        again = self.shell(page.origin() + "/app", program=self.program)
        pid = again.proc.pid
        again.wait_revealed()
        self.assertIsNone(again.proc.poll())
        self.assertEqual(again.proc.pid, pid)
        updater_lines = [line for line in again.stderr_lines if line.startswith("updater: ")]
        self.assertEqual(updater_lines, [
            "updater: the updated version at %s ended before it started up; the previous version is back in its place"
            % os.path.realpath(self.bundle)])
        self.assertEqual(self.bundle_files(), {"bin/zelvora": self.old_program})
        self.assertEqual(os.listdir(self.apps), ["Zelvora.app"])

    def expect_no_restart(self, release, expected, downloads=None, then_no_update=False):
        """Starts the shell with `release` offered, presses the update button and checks
        the answer; the shell keeps running and its bundle stays as it was. With
        `then_no_update`, nothing is offered any more and the button is pressed again:
        the second update runs (it is not refused as one already in progress)."""
        self.updates.release = release
        before = len(self.updates.requests())
        page, shell, layout = self.start_on_demo_page()
        try:
            self.press_update_button(page, shell, layout)
            answer = page.wait_report("answer")

            self.assertEqual(answer["state"], expected["state"], answer)
            if "prefix" in expected:
                self.assertTrue(answer["value"].startswith(expected["prefix"]), answer)
                self.assertGreater(len(answer["value"]), len(expected["prefix"]), answer)
            if "contains" in expected:
                self.assertIn(expected["contains"], answer["value"])
            if "value" in expected:
                # Keys in the record's declaration order, as the page received it.
                self.assertEqual(answer["value"], json.dumps(expected["value"], separators=(",", ":")))
            if "panel" in expected:
                self.assertEqual(answer["panel"], expected["panel"])

            seen = self.updates.requests()[before:]
            self.assertEqual(len([r for r in seen if r["path"].startswith(UpdateServer.CHECK)]), 1)
            if downloads is not None:
                self.assertEqual(len([r for r in seen if r["path"] == "/files/Zelvora.app.tar.gz"]), downloads)
            self.assertIsNone(shell.proc.poll(), "the shell must keep running")
            self.assertEqual(self.bundle_files(), {"bin/zelvora": self.old_program})
            self.assertEqual(os.listdir(self.apps), ["Zelvora.app"], "nothing is left beside the bundle")
            self.assertFalse(os.path.exists(self.record), "nothing was restarted")

            if then_no_update:
                self.updates.release = None
                self.press_update_button(page, shell, layout)
                again = page.wait_report("answer")
                self.assertEqual((again["state"], again["value"]),
                                 ("ok", json.dumps(NO_UPDATE, separators=(",", ":"))), again)
        finally:
            shell.stop()
            self._shells.remove(shell)
            page.stop()
            self._servers.remove(page)

    def test_update_button_without_a_restart(self):
        """The answers that leave the shell running and its bundle as it was."""
        cases = [
            ("no release offered (204)", None,
             {"state": "ok", "value": NO_UPDATE, "panel": "已是最新版本（1.0.8）。"}, 0),
            ("the running version offered", {"version": "v1.0.8"}, {"state": "ok", "value": NO_UPDATE}, 0),
            ("signed with another key", {"version": "1.0.9", "other_key": True},
             {"state": "error", "prefix": "下载或安装自动更新失败："}, 1),
        ]
        for what, release, expected, downloads in cases:
            with self.subTest(what):
                if release is not None:
                    key = self.other_key() if release.get("other_key") else self.e2e["secret_key"]
                    release = dict(self.make_release(key), version=release["version"])
                self.expect_no_restart(release, expected, downloads)

    def test_hostile_releases_are_refused(self):
        """What an update host may try, seen from the page: a failure while
        downloading and one while installing each end with the install-failure text,
        install nothing, leave no download behind, and the next update call runs.
        (The updater's own tests hold the whole table of hostile releases.)"""
        key = self.e2e["secret_key"]
        link_escape = [
            {"name": "Zelvora.app", "type": "dir"}, {"name": "Zelvora.app/bin", "type": "dir"},
            {"name": "Zelvora.app/bin/zelvora", "type": "file", "data_base64": base64.b64encode(NEW_PROGRAM).decode(),
             "mode": 0o755},
            {"name": "Zelvora.app/a/b/c", "type": "dir"},
            {"name": "Zelvora.app/a/b/c/l", "type": "symlink", "target": "../../.."},
            {"name": "Zelvora.app/escape", "type": "hardlink", "target": "Zelvora.app/a/b/c/l"},
        ]
        cases = [
            # (what, archive made as (version, entries), route the document names, error text)
            ("endless body", ("1.0.9", None), "/endless",
             "the update archive is larger than the maximum of 8388608 bytes"),
            ("hard link naming an inside link", ("1.0.9", link_escape), "/files/Zelvora.app.tar.gz",
             'the entry "Zelvora.app/escape" is a link that points outside the bundle'),
        ]
        for what, made, route, error in cases:
            with self.subTest(what):
                release = {"version": "1.0.9", "url": self.updates.url + route,
                           "signature": self.make_release(key, *made)["signature"]}
                self.expect_no_restart(release, {"state": "error", "prefix": "下载或安装自动更新失败：",
                                                 "contains": error}, then_no_update=True)

if __name__ == "__main__":
    unittest.main()
