"""The bridge judges a request by the document that sent it: a page without a grant
cannot borrow one by calling from its unload handlers while the main view moves on to
a granted address, and no page calls through during a cross-site navigation.

Each case ends on a granted control page that saves a sentinel file: the view's
requests are handled in order, so anything the earlier documents got through would
be in the Downloads folder (or in the link recorder) before the sentinel."""

import json
import os
import unittest

from harness import ShellTest, Shell, page
from test_downloads import downloads, listing
from test_links import Recorder, install_recorder

# Calls both commands from every handler that runs while the document goes away,
# then moves the view to TARGET. On a second visit (after a retry) it only reports.
LEAVING_PAGE = """
<script>
const HANDLERS = %s;
const TARGET = %s;
function fire(tag) {
  const ipc = window.__QVA_IPC__;
  ipc.invoke('save_download_bytes', { bytes: [1, 2, 3], filename: tag }).catch(() => {});
  ipc.invoke('open_external_url', { url: 'https://example.com/' + tag }).catch(() => {});
}
for (const name of HANDLERS) addEventListener(name, () => fire(location.host + '-' + name));
addEventListener('load', () => {
  if (sessionStorage.getItem('left')) return report('back');
  sessionStorage.setItem('left', '1');
  setTimeout(() => { location.href = TARGET; }, 50);
});
</script>"""

SENTINEL_PAGE = page("<p>granted</p>", head="""
<script>
addEventListener('load', () => call('sentinel', 'save_download_bytes', { bytes: [7], filename: 'sentinel' }));
</script>""")

ALL_HANDLERS = ["pagehide", "unload", "beforeunload"]


class SenderTest(ShellTest):
    def start(self, url):
        shell = Shell(url)
        self._shells.append(shell)
        recorder = Recorder(install_recorder(shell))
        shell.start()
        return shell, recorder

    def leaving(self, handlers, target):
        return page("<p>leaving</p>", head=LEAVING_PAGE % (json.dumps(handlers), json.dumps(target)))

    def test_a_page_without_a_grant_gets_nothing_by_leaving_for_a_granted_one(self):
        granted = self.serve({"/land": SENTINEL_PAGE})
        other = self.serve({"/app": self.leaving(ALL_HANDLERS, "http://localhost:8000/land")}, host="127.0.0.2")
        shell, recorder = self.start(other.origin() + "/app")
        self.assertEqual(granted.wait_report("sentinel"), {"ok": os.path.join(downloads(shell), "sentinel")})
        self.assertEqual(listing(downloads(shell)), ["sentinel"])
        self.assertEqual(recorder.all(), [])

    def test_a_page_is_refused_once_the_view_is_on_another_site(self):
        # A granted page calls from its unload handlers while the view goes to
        # another granted site (127.0.0.1 and localhost are two sites): the calls come
        # from a document the view no longer shows, so its grant no longer counts.
        server = self.serve({"/app": self.leaving(["pagehide", "unload"], "http://localhost:8000/land"),
                             "/land": SENTINEL_PAGE})
        shell, recorder = self.start("http://127.0.0.1:8000/app")
        self.assertEqual(server.wait_report("sentinel"), {"ok": os.path.join(downloads(shell), "sentinel")})
        self.assertEqual(listing(downloads(shell)), ["sentinel"])
        self.assertEqual(recorder.all(), [])

    def test_a_cross_origin_frame_cannot_move_the_app_away_by_itself(self):
        # The embedded frame tries to send the main view to its own site without a
        # click; the app page is still there afterwards and nothing was requested.
        # (WebKit's own rule against third-party frames redirecting the top level
        # does this; the test keeps it so.)
        frame = self.serve({
            "/frame": page("<p>frame</p>", head="""
<script>
addEventListener('load', () => {
  let outcome = 'assigned';
  try { top.location.href = 'http://127.0.0.2:8000/evil'; } catch (e) { outcome = String(e); }
  report('tried', outcome);
});
</script>"""),
            "/evil": page("<script>report('arrived')</script>")}, host="127.0.0.2")
        app = self.serve({"/app": page("<iframe src='http://127.0.0.2:8000/frame'></iframe>", head="""
<script>
addEventListener('load', () => setTimeout(() => report('still-here', location.href), 1500));
</script>""")})
        shell, _ = self.start(app.origin() + "/app")
        frame.wait_report("tried")
        self.assertTrue(app.wait_report("still-here").startswith("http://127.0.0.1:8000/app"))
        self.assertEqual([r.path for r in frame.requests if r.path == "/evil"], [])


if __name__ == "__main__":
    unittest.main()
