"""Spell checking in the real shell's text fields: words typed with the keyboard are
checked in the user's languages (from the locale) and always in English; a word
no dictionary knows gets the engine's red spelling marker, a known one none."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ShellTest, page

# One field per word; the last one is always misspelt: once its marker shows, the
# words typed before it have been checked too.
WORDS = ["world", "schreibtisch", "wrld"]
APP = page(
    "<style>body{margin:0} textarea{display:block;width:400px;height:60px;margin:20px;font-size:32px;"
    "border:1px solid #ccc;outline:none;background:#fff;color:#000}</style>" +
    "".join("<textarea id='f%d' spellcheck='true'></textarea>" % i for i in range(len(WORDS))),
    # The main window is shown once its page has loaded: the layout that counts is
    # the one of the shown window.
    head="<script>function where() { report('layout', {innerHeight: innerHeight,"
         " fields: [...document.querySelectorAll('textarea')].map(t => {"
         "   const r = t.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })}); }"
         " addEventListener('load', where); addEventListener('resize', where);"
         # A field has the keyboard once it says so; a word counts as typed once its
         # closing space has reached its field.
         " addEventListener('focusin', (e) => report('focused', e.target.id));"
         " addEventListener('input', (e) => { if (e.target.value.endsWith(' ')) report('typed', e.target.value); });"
         "</script>")

# A dictionary of the user's own (enchant reads them from the configuration
# folder) for German, which the machine has none of: it knows one word that
# English does not.
GERMAN_AFF = "SET UTF-8\n"
GERMAN_DIC = "1\nschreibtisch\n"


class SpellingTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.server = self.serve({"/app": APP})
        self.config = tempfile.mkdtemp(prefix="zelvora-config-")
        self.addCleanup(shutil.rmtree, self.config, True)
        folder = os.path.join(self.config, "enchant", "hunspell")
        os.makedirs(folder)
        with open(os.path.join(folder, "de_DE.aff"), "w") as f:
            f.write(GERMAN_AFF)
        with open(os.path.join(folder, "de_DE.dic"), "w") as f:
            f.write(GERMAN_DIC)

    def red_pixels(self, shell, wid, top, field):
        """How many pixels of a field, as the screen shows it, are the marker's red."""
        x, y, w, h = (round(v) for v in field)
        ppm = subprocess.run(["import", "-window", wid, "-crop", "%dx%d+%d+%d" % (w, h, x, top + y), "+repage",
                              "-depth", "8", "ppm:-"], check=True, capture_output=True, env=shell.env).stdout
        # P6 header: magic, width, height, maximum, each followed by one whitespace.
        fields, rest = ppm.split(maxsplit=4)[:4], ppm.split(maxsplit=4)[4]
        pw, ph = int(fields[1]), int(fields[2])
        pixels = rest[:pw * ph * 3]
        return sum(1 for i in range(0, len(pixels), 3)
                   if pixels[i] >= 160 and pixels[i + 1] <= 100 and pixels[i + 2] <= 100)

    def test_words_are_checked_in_the_locale_languages_and_english(self):
        # Each case: the locale, and which words get a marker.
        cases = [
            ("C.UTF-8", {"world": False, "schreibtisch": True, "wrld": True}),
            ("zh_CN.UTF-8", {"world": False, "schreibtisch": True, "wrld": True}),
            ("de_DE.UTF-8", {"world": False, "schreibtisch": False, "wrld": True}),
        ]
        for locale, marked in cases:
            with self.subTest(locale):
                shell = self.shell(self.server.origin() + "/app",
                                   env={"LANG": locale, "LC_ALL": "", "LANGUAGE": "", "XDG_CONFIG_HOME": self.config})
                try:
                    wid, _, _, _, height = shell.wait_revealed()
                    layout = self.server.wait_report("layout")
                    while layout["innerHeight"] < 300:
                        layout = self.server.wait_report("layout")
                    top = height - layout["innerHeight"]  # the menu bar above the page
                    shell.xdotool("windowfocus", "--sync", wid)
                    for i, (word, field) in enumerate(zip(WORDS, layout["fields"])):
                        shell.xdotool("mousemove", "--window", wid, round(field[0] + 10),
                                      round(top + field[1] + field[3] / 2), "click", 1)
                        self.assertEqual(self.server.wait_report("focused"), "f%d" % i)
                        shell.xdotool("type", "--delay", 20, word + " ")
                        self.assertEqual(self.server.wait_report("typed"), word + " ")
                    last = layout["fields"][-1]
                    shell.wait_until(lambda: self.red_pixels(shell, wid, top, last), "the last word's marker")
                    seen = {word: self.red_pixels(shell, wid, top, field) > 0
                            for word, field in zip(WORDS, layout["fields"])}
                    self.assertEqual(seen, marked)
                    self.assertEqual(shell.own_lines(), [])
                finally:
                    shell.stop()
                    self._shells.remove(shell)


if __name__ == "__main__":
    unittest.main()
