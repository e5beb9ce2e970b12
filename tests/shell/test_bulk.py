"""Bulk bytes through the real shell: a Uint8Array, an ArrayBuffer or a long array of
byte values under `bytes` travels as a request body on the shell's bulk scheme, under
a one-time ticket handed to the shell's own script world. Answers are those of the
JSON path; posts to the scheme that do not come with a ticket get nothing done."""

import hashlib
import os
import signal
import unittest

from harness import ShellTest, page
from test_desktop import descendants
from test_downloads import downloads, listing

BIG = 64 << 20
REUSED = (3 << 20) + 5  # four pieces, the last of 5 bytes

CASES_PAGE = page("<iframe src='http://127.0.0.2:8000/frame'></iframe>", head="""
<script>
const pattern = (n, seed) => { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = (i * seed + 3) & 255; return a; };
const long = (last) => { const a = Array.from(pattern(5000, 7)); a[a.length - 1] = last; return a; };
const CASES = {
  small_array: () => [1, 2, 3],
  empty_array: () => [],
  empty_typed: () => new Uint8Array(0),
  long_array: () => Array.from(pattern(100000, 7)),
  typed: () => pattern(100000, 7),
  typed_view: () => pattern(100000, 7).subarray(10, 20),
  buffer: () => pattern(1000, 5).buffer,
  big_typed: () => pattern(%(big)d, 13),
  // Plain arrays travel as bytes from 1,024 elements on.
  below_threshold: () => Array.from(pattern(1023, 11)),
  at_threshold: () => Array.from(pattern(1024, 11)),
};
// The pieces the shell's script world takes from the page, per case: none on the
// JSON path.
let taken = 0;
document.addEventListener('qva-ipc-piece', () => { taken++; }, true);
// Each invalid element, in a short array (the JSON path) and in a long one.
const INVALID = { above: 256, negative: -1, fraction: 1.5, text: 'x', nothing: null };
for (const [name, value] of Object.entries(INVALID)) {
  CASES['short_' + name] = () => [1, value];
  CASES['long_' + name] = () => long(value);
}
CASES.long_hole = () => { const a = long(1); delete a[10]; return a; };
CASES.short_hole = () => { const a = [1, 2]; delete a[0]; return a; };
CASES.other_typed_array = () => new Uint16Array(3);

window.addEventListener('load', async () => {
  const results = {};
  results.pieces = {};
  for (const [name, make] of Object.entries(CASES)) {
    const before = taken;
    try {
      results[name] = { ok: await window.__QVA_IPC__.invoke('save_download_bytes', { bytes: make(), filename: name }) };
    } catch (e) {
      results[name] = { err: e };
    }
    results.pieces[name] = taken - before;
  }
  try {
    await window.__QVA_IPC__.invoke('save_download_bytes', { bytes: pattern(2000, 1), filename: 7 });
  } catch (e) {
    results.typed_bad_name = { err: e };
  }
  // The page's own posts to the bulk scheme: a made-up ticket, none, and a GET.
  const tries = [['qva-ipc://localhost/0123456789abcdef0123456789abcdef/3', 'POST'],
                 ['qva-ipc://localhost/', 'POST'], ['qva-ipc://localhost/x/3', 'GET']];
  results.page_posts = [];
  for (const [url, method] of tries) {
    try {
      const r = await fetch(url, method === 'POST' ? { method, body: new Uint8Array([1, 2, 3]) } : { method });
      results.page_posts.push(await r.text());
    } catch (e) {
      results.page_posts.push('failed');
    }
  }
  await report('results', results);
});
</script>""" % {"big": BIG})

FRAME_PAGE = page("<p>frame</p>", head="""
<script>
addEventListener('load', async () => {
  let outcome;
  try {
    const r = await fetch('qva-ipc://localhost/0123456789abcdef0123456789abcdef/3',
                          { method: 'POST', body: new Uint8Array([1, 2, 3]) });
    outcome = await r.text();
  } catch (e) {
    outcome = 'failed';
  }
  report('frame', outcome);
});
</script>""")


# A page whose content security policy allows no connection but to its own origin;
# it starts two saves of several pieces at once and reuses both arrays at once.
REUSE_PAGE = page("<p>reuse</p>", head="""
<meta http-equiv="Content-Security-Policy" content="connect-src 'self'">
<script>
const pattern = (n, seed) => { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = (i * seed + 3) & 255; return a; };
window.addEventListener('load', async () => {
  const typed = pattern(%(n)d, 3);
  const plain = Array.from(pattern(%(n)d, 5));
  const calls = { typed: window.__QVA_IPC__.invoke('save_download_bytes', { bytes: typed, filename: 'typed' }),
                  plain: window.__QVA_IPC__.invoke('save_download_bytes', { bytes: plain, filename: 'plain' }) };
  typed.fill(0);
  plain.fill(0);
  const results = {};
  for (const [name, call] of Object.entries(calls)) {
    try {
      results[name] = { ok: await call };
    } catch (e) {
      results[name] = { err: e };
    }
  }
  await report('results', results);
});
</script>""" % {"n": REUSED})


def pattern(n, seed):
    period = bytes((i * seed + 3) & 255 for i in range(256))  # the page's pattern repeats every 256 bytes
    return (period * (n // 256 + 1))[:n]


class BulkTest(ShellTest):
    def test_bulk_bytes_save_like_the_json_path_and_nothing_else_gets_in(self):
        app = self.serve({"/app": CASES_PAGE})
        frame = self.serve({"/frame": FRAME_PAGE}, host="127.0.0.2")
        shell = self.shell(app.origin() + "/app")
        results = app.wait_report("results")
        folder = downloads(shell)

        saved = {
            "small_array": bytes([1, 2, 3]),
            "empty_array": b"",
            "empty_typed": b"",
            "long_array": pattern(100000, 7),
            "typed": pattern(100000, 7),
            "typed_view": pattern(100000, 7)[10:20],
            "buffer": pattern(1000, 5),
            "below_threshold": pattern(1023, 11),
            "at_threshold": pattern(1024, 11),
        }
        for name, content in saved.items():
            with self.subTest(name):
                self.assertEqual(results[name], {"ok": os.path.join(folder, name)})
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), content)
        with self.subTest("which calls travel as bytes"):
            pieces = results["pieces"]
            self.assertEqual({name: pieces[name] for name in ("small_array", "below_threshold", "at_threshold",
                                                              "long_array", "empty_typed", "typed", "big_typed")},
                             {"small_array": 0, "below_threshold": 0, "at_threshold": 1, "long_array": 1,
                              "empty_typed": 1, "typed": 1, "big_typed": 64})
            self.assertEqual(pieces["long_above"], 0)  # an array that is not all bytes stays in the message
        with self.subTest("64 MiB typed array"):
            self.assertEqual(results["big_typed"], {"ok": os.path.join(folder, "big_typed")})
            digest = hashlib.sha256()
            with open(os.path.join(folder, "big_typed"), "rb") as f:
                digest.update(f.read())
            self.assertEqual(digest.hexdigest(), hashlib.sha256(pattern(BIG, 13)).hexdigest())

        prefix = "invalid args `bytes` for command `save_download_bytes`: "
        byte = ", expected a byte (an integer from 0 to 255)"
        refused = {
            "above": "invalid value: integer `256`" + byte,
            "negative": "invalid value: integer `-1`" + byte,
            "fraction": "invalid value: floating point `1.5`" + byte,
            "text": 'invalid type: string "x"' + byte,
            "nothing": "invalid type: null" + byte,
            "hole": "invalid type: null" + byte,
        }
        for name, reason in refused.items():
            with self.subTest(name):
                self.assertEqual(results["short_" + name], {"err": prefix + reason})
                self.assertEqual(results["long_" + name], results["short_" + name])
        self.assertEqual(results["other_typed_array"], {"err": prefix + "invalid type: map, expected a sequence of bytes"})
        self.assertEqual(results["typed_bad_name"],
                         {"err": "invalid args `filename` for command `save_download_bytes`: invalid type: integer `7`,"
                                 " expected a string"})

        # Posts of the page's own, and of a cross-origin frame, run nothing.
        for answer in results["page_posts"] + [frame.wait_report("frame")]:
            self.assertTrue(answer == "failed" or '"err"' in answer, answer)
        self.assertEqual(listing(folder), sorted(list(saved) + ["big_typed"]))

    def test_bytes_are_those_of_the_call_and_the_page_policy_does_not_stop_them(self):
        app = self.serve({"/app": REUSE_PAGE})
        shell = self.shell(app.origin() + "/app")
        results = app.wait_report("results")
        folder = downloads(shell)
        for name, seed in (("typed", 3), ("plain", 5)):
            with self.subTest(name):
                self.assertEqual(results[name], {"ok": os.path.join(folder, name)})
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), pattern(REUSED, seed))

    def start_stuck_transfer(self, app=None):
        """A page that sends the message of a save of 3 MiB itself and never has the
        bytes: the file opened for them stays open while the page lives. Answers the
        shell once that file is open."""
        app = app or self.serve_stuck_page()
        shell = self.shell(app.origin() + "/app")
        app.wait_report("sent")
        shell.wait_until(lambda: open_in_downloads(shell), "the file of the transfer")
        return shell

    def serve_stuck_page(self):
        return self.serve({"/app": STUCK_PAGE, "/next": page("<p>next</p>")})

    def test_a_transfer_whose_page_is_gone_closes_its_file(self):
        def kill_web_process(shell):
            web = [p for p, name in descendants(shell.proc.pid).items() if name.startswith("WebKitWebProces")]
            self.assertEqual(len(web), 1)
            os.kill(web[0], signal.SIGKILL)

        def go_to_another_page(shell):
            shell.wait_revealed()
            shell.click_in_main(50, 50)

        app = self.serve_stuck_page()
        for what, end_page in (("its web process ends", kill_web_process),
                               ("it goes to another page", go_to_another_page)):
            with self.subTest(what):
                shell = self.start_stuck_transfer(app)
                end_page(shell)
                shell.wait_until(lambda: not open_in_downloads(shell), "the file to be closed")
                self.assertEqual(listing(downloads(shell)), [])
                shell.stop()

    def test_a_shell_killed_while_a_transfer_is_open_leaves_the_folder_empty(self):
        shell = self.start_stuck_transfer()
        shell.proc.kill()
        shell.proc.wait()
        self.assertEqual(listing(downloads(shell)), [])


# The page sends the message of a save of 3 MiB itself and never has the bytes: the
# file opened for them stays open while the page lives. A click anywhere takes the
# page to another document of the same site.
STUCK_PAGE = page("<a href='/next' style='display:block;width:100vw;height:100vh'>next</a>", head="""<script>
addEventListener('load', () => {
  const message = { cmd: 'save_download_bytes', args: { filename: 'stuck' }, bulk: 'bytes', length: 3 << 20 };
  document.dispatchEvent(new CustomEvent('qva-ipc-request', { detail: '999999\\n' + JSON.stringify(message) }));
  report('sent', true);
});
</script>""")


def open_in_downloads(shell):
    """The files the shell holds open in its Downloads folder."""
    folder = downloads(shell)
    links = []
    for fd in os.listdir("/proc/%d/fd" % shell.proc.pid):
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (shell.proc.pid, fd)))
        except OSError:
            pass
    return [l for l in links if l.startswith(folder + "/")]


if __name__ == "__main__":
    unittest.main()
