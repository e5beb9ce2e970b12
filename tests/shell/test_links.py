"""open_external_url and the link hand-over through the real shell, with a recording
handler registered in the shell's private XDG folders so that GIO's real
default-handler lookup picks it. The recorder only writes its argument to a file:
nothing is ever fetched from the links' hosts."""

import glob
import os
import stat
import time
import unittest

from harness import GUARD, ShellTest, Shell, page, free_port
from test_downloads import Remote

SCHEMES = ("http", "https", "mailto", "tel")


def install_recorder(shell, executable=True):
    """Registers the recorder as the default handler of the four schemes in the
    shell's XDG folders, and hides every other handler installed on the machine so
    that no real program can start. Returns the path of the record file."""
    data = shell.env["XDG_DATA_HOME"]
    config = shell.env["XDG_CONFIG_HOME"]
    apps = os.path.join(data, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    records = os.path.join(shell.home, "opened.records")
    script = os.path.join(shell.home, "recorder.sh")
    with open(script, "w") as f:
        # One NUL-terminated record per start, appended in one write.
        f.write("#!/bin/sh\nprintf '%%s\\0' \"$1\" >> '%s'\n" % records)
    os.chmod(script, 0o755 if executable else 0o644)
    mimes = "".join("x-scheme-handler/%s;" % s for s in SCHEMES)
    with open(os.path.join(apps, "zelvora-test-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s\nNoDisplay=true\n"
                % (script, mimes))
    # A user entry with the same id hides a system one.
    system_dirs = (os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
    for folder in system_dirs:
        for desktop in glob.glob(os.path.join(folder, "applications", "*.desktop")):
            try:
                with open(desktop, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if "x-scheme-handler/" in text:
                with open(os.path.join(apps, os.path.basename(desktop)), "w") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=hidden\nExec=false\nHidden=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for s in SCHEMES:
            f.write("x-scheme-handler/%s=zelvora-test-recorder.desktop\n" % s)
    return records


class Recorder:
    def __init__(self, path):
        self.path = path
        self.seen = 0

    def all(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return [r.decode("utf-8") for r in data.split(b"\0")[:-1]]

    def next(self):
        """The next record; waits for the handler to write it."""
        deadline = time.monotonic() + GUARD
        while True:
            records = self.all()
            if len(records) > self.seen:
                self.seen += 1
                return records[self.seen - 1]
            if time.monotonic() > deadline:
                raise AssertionError("the handler recorded nothing")
            time.sleep(0.05)


class LinksTest(ShellTest):
    def start_shell(self, url, executable=True):
        shell = Shell(url)
        self._shells.append(shell)
        recorder = Recorder(install_recorder(shell, executable))
        shell.start()
        return shell, recorder

    def assert_opens_nothing_before(self, remote, recorder, sentinel):
        """Opens `sentinel` and checks that it is the next thing the handler saw."""
        self.assertEqual(remote.call("open_external_url", {"url": sentinel}), {"ok": None})
        self.assertEqual(recorder.next(), sentinel)

    def test_links_are_checked_and_the_checked_url_is_handed_over(self):
        remote = Remote(self)
        shell, recorder = self.start_shell(remote.url())
        # (what, the page's text, what the handler receives: the parser's serialisation)
        opened = [
            ("a web link", "https://example.com/path?q=1&r=%20#frag", "https://example.com/path?q=1&r=%20#frag"),
            ("an upper-case scheme", "HTTPS://Example.COM/Upper/Case", "https://example.com/Upper/Case"),
            ("mixed case http", "Http://example.com", "http://example.com/"),
            ("mailto with nothing after the colon", "mailto:", "mailto:"),
            ("tel with nothing after the colon", "tel:", "tel:"),
            ("a mail address", "mailto:someone@example.com?subject=Hello%20there",
             "mailto:someone@example.com?subject=Hello%20there"),
            ("a phone number", "tel:+86-10-1234-5678", "tel:+86-10-1234-5678"),
            ("spaces around a web link", "  https://example.com/spaced  ", "https://example.com/spaced"),
            ("a trailing space", "https://example.com/trailing ", "https://example.com/trailing"),
            ("any host and port", "http://10.1.2.3:9/x", "http://10.1.2.3:9/x"),
            ("non-ASCII text", "https://例子.测试/路径?名=值",
             "https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84?%E5%90%8D=%E5%80%BC"),
            ("controls, tabs and line breaks", "\x01 https://exa\tmple.com/a\nb\r ", "https://example.com/ab"),
            ("a look-alike Unicode host", "https://\u0430\u0440\u0440\u04cf\u0435.com/", "https://xn--80ak6aa92e.com/"),
        ]
        for what, url, href in opened:
            with self.subTest(what):
                self.assertEqual(remote.call("open_external_url", {"url": url}), {"ok": None})
                self.assertEqual(recorder.next(), href)

        refused = [
            ("javascript", "javascript:alert(1)", "当前不允许打开 javascript 协议链接"),
            ("javascript in upper case", "JAVASCRIPT:alert(1)", "当前不允许打开 javascript 协议链接"),
            ("file", "file:///etc/passwd", "当前不允许打开 file 协议链接"),
            ("ftp", "ftp://example.com/pub/", "当前不允许打开 ftp 协议链接"),
            ("data", "data:text/html,hi", "当前不允许打开 data 协议链接"),
            ("a bare host name", "example.com", "无效外链地址：relative URL without a base"),
            ("an empty text", "", "无效外链地址：relative URL without a base"),
            ("http with an empty host", "http://", "无效外链地址：empty host"),
            ("https with an empty host", "https://", "无效外链地址：empty host"),
            ("a host with a space", "https://exa mple.com/", None),
            # a NUL the parser would strip, or that a C string would cut the link at
            ("a leading NUL", "\u0000https://example.com/", "invalid args `url` for command `open_external_url`: "
             "invalid type: string \"\\u0000https://example.com/\", expected a string without NUL characters"),
            ("an inner NUL", "https://example.com/a\u0000b", "invalid args `url` for command `open_external_url`: "
             "invalid type: string \"https://example.com/a\\u0000b\", expected a string without NUL characters"),
        ]
        for number, (what, url, expected) in enumerate(refused):
            with self.subTest(what):
                answer = remote.call("open_external_url", {"url": url})
                if expected is None:
                    self.assertTrue(answer.get("err", "").startswith("无效外链地址："), answer)
                else:
                    self.assertEqual(answer, {"err": expected, "type": "string"})
                self.assert_opens_nothing_before(remote, recorder, "https://example.com/sentinel/%d" % number)

        with self.subTest("arguments"):
            self.assertEqual(remote.call("open_external_url", {}),
                             {"err": "invalid args `url` for command `open_external_url`: command open_external_url"
                                     " missing required key url", "type": "string"})
            self.assertEqual(remote.call("open_external_url", {"url": 5}),
                             {"err": "invalid args `url` for command `open_external_url`: invalid type: integer `5`,"
                                     " expected a string", "type": "string"})
            self.assertEqual(remote.call("open_external_url", {"URL": "https://example.com/"}),
                             {"err": "invalid args `url` for command `open_external_url`: command open_external_url"
                                     " missing required key url", "type": "string"})
            self.assert_opens_nothing_before(remote, recorder, "https://example.com/sentinel/args")
        self.assertEqual(recorder.all(), [h for _, _, h in opened] + ["https://example.com/sentinel/%d" % n
                                                                  for n in range(len(refused))]
                         + ["https://example.com/sentinel/args"])

    def test_a_handler_that_cannot_start_is_reported(self):
        remote = Remote(self)
        shell, recorder = self.start_shell(remote.url(), executable=False)
        answer = remote.call("open_external_url", {"url": "https://example.com/"})
        self.assertIn("err", answer)
        self.assertTrue(answer["err"].startswith("打开系统浏览器失败："), answer)
        self.assertGreater(len(answer["err"]), len("打开系统浏览器失败："))
        self.assertEqual(recorder.all(), [])

    # --- the link hand-over: clicks on links in the page -------------------------------

    @staticmethod
    def links_page(then=None):
        """Two links filling the window: target=_blank above, a plain mailto link below.
        The page reports its clicks; with `then`, it goes there after the second."""
        go = "if (++clicks === 2) setTimeout(() => { location.href = %r; }, 0);" % then if then else ""
        return page(
            "<style>html,body{margin:0;height:100%} a{position:fixed;left:0;width:100%;height:50%;display:block}"
            " #blank{top:0;background:#cde} #plain{top:50%;background:#edc}</style>"
            "<a id='blank' target='_blank' href='https://example.com/blank?a=1'>blank</a>"
            "<a id='plain' href='mailto:someone@example.com'>plain</a>"
            "<script>let clicks = 0; addEventListener('load', () => report('ready'));"
            "addEventListener('click', (e) => { report('click', {id: e.target.id, prevented: e.defaultPrevented});"
            + go + "});</script>")

    def click(self, shell, upper, *modifiers):
        _, _, _, width, height = shell.main_window()
        y = height // 4 if upper else height * 3 // 4
        wid = shell.main_window()[0]
        shell.xdotool("mousemove", "--window", wid, width // 2, y)
        for m in modifiers:
            shell.xdotool("keydown", m)
        shell.xdotool("click", 1)
        for m in modifiers:
            shell.xdotool("keyup", m)

    def test_link_clicks_on_a_granted_page_open_in_the_default_handler(self):
        remote = Remote(self, routes={"/links": self.links_page()})
        shell, recorder = self.start_shell(remote.server.origin() + "/links")
        remote.server.wait_report("ready")
        shell.wait_revealed()
        self.click(shell, True)
        self.assertEqual(remote.server.wait_report("click"), {"id": "blank", "prevented": True})
        self.assertEqual(recorder.next(), "https://example.com/blank?a=1")
        self.click(shell, False, "ctrl")
        self.assertEqual(remote.server.wait_report("click"), {"id": "plain", "prevented": True})
        self.assertEqual(recorder.next(), "mailto:someone@example.com")
        self.assertEqual(recorder.all(), ["https://example.com/blank?a=1", "mailto:someone@example.com"])

    def test_link_clicks_on_a_page_that_is_not_granted_open_nothing(self):
        remote = Remote(self)
        # After its two clicks the page goes to the granted control page, which opens
        # a sentinel: the web view's requests are handled in order, so anything the
        # clicks had opened would be recorded before it.
        remote.send("open_external_url", {"url": "https://example.com/sentinel"})
        other = self.serve({"/links": self.links_page(then=remote.url())}, port=free_port())
        shell, recorder = self.start_shell(other.origin() + "/links")
        other.wait_report("ready")
        shell.wait_revealed()
        self.click(shell, True)
        self.assertEqual(other.wait_report("click")["id"], "blank")
        self.click(shell, False, "ctrl")
        self.assertEqual(other.wait_report("click")["id"], "plain")
        self.assertEqual(remote.server.wait_report("answer"), {"ok": None})
        self.assertEqual(recorder.next(), "https://example.com/sentinel")
        self.assertEqual(recorder.all(), ["https://example.com/sentinel"])


if __name__ == "__main__":
    unittest.main()
