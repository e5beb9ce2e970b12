"""Budget and self-containment of the three local pages packaged into the shell.

The pages are stored in the program and must work with no network at all,
so nothing in them may load from anywhere; each stays under 2.5 KB.
"""

import os
import re
import unittest

PAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "shell-static"))
PAGE_NAMES = ("index.html", "splash.html", "offline.html")
SIZE_LIMIT = 2500

# Anything that would make the web view fetch a resource.
LOADS = [
    ("src attribute", re.compile(r"\ssrc\s*=", re.I)),
    ("stylesheet or preload link", re.compile(r"<link\b", re.I)),
    ("CSS url()", re.compile(r"\burl\s*\(")),  # case matters: "new URL(" is fine
    ("CSS @import", re.compile(r"@import", re.I)),
    ("fetch or XHR", re.compile(r"\bfetch\s*\(|XMLHttpRequest", re.I)),
    ("frame or object", re.compile(r"<(iframe|object|embed|img)\b", re.I)),
]

HEAD = [
    '<html lang="zh-CN">',
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width,initial-scale=1">',
    '<meta name="color-scheme" content="light">',
    "<title>Zelvora</title>",
    'font-family:-apple-system,BlinkMacSystemFont,"PingFang SC","Microsoft YaHei",sans-serif',
]


def read(name):
    with open(os.path.join(PAGES, name), "rb") as f:
        return f.read()


class ShellPagesTest(unittest.TestCase):
    def test_pages_stay_small(self):
        for name in PAGE_NAMES:
            with self.subTest(page=name):
                self.assertLess(len(read(name)), SIZE_LIMIT)

    def test_pages_load_nothing(self):
        for name in PAGE_NAMES:
            text = read(name).decode("utf-8")
            for what, pattern in LOADS:
                with self.subTest(page=name, load=what):
                    self.assertIsNone(pattern.search(text))

    def test_pages_share_the_document_settings(self):
        for name in PAGE_NAMES:
            text = read(name).decode("utf-8")
            for item in HEAD:
                with self.subTest(page=name, item=item):
                    self.assertIn(item, text)


if __name__ == "__main__":
    unittest.main()
