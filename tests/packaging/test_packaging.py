"""The installable forms of the shell, made from the build folder the tests run in:
the bundle `cmake --install` lays out, the per-user installer it carries, the Debian
package made from it, and the release command's refusals. Real files, the desktop
tools (desktop-file-validate, appstreamcli, lintian) and dpkg into a throwaway root.
"""

import base64
import configparser
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("ZELVORA_BUILD", os.path.join(ROOT, "build"))
CMAKE = os.environ.get("ZELVORA_CMAKE", "cmake")
ID = os.environ.get("ZELVORA_IDENTIFIER", "example.zelvora.desktop")
VERSION = os.environ.get("ZELVORA_VERSION", "1.0.8")
SIZES = [32, 64, 128, 256, 512]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def install_bundle(prefix):
    """`cmake --install` of the build folder into <prefix>."""
    r = run([CMAKE, "--install", BUILD, "--prefix", prefix])
    if r.returncode != 0:
        raise AssertionError("cmake --install failed: " + r.stderr)
    return prefix


def tree(folder):
    """Every path below `folder`, folders with a trailing slash."""
    found = set()
    for base, dirs, files in os.walk(folder):
        rel = os.path.relpath(base, folder)
        for d in dirs:
            found.add(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in files:
            found.add(os.path.normpath(os.path.join(rel, f)))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    parser = configparser.RawConfigParser(strict=True, interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


class Temp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelvora-packaging-")
        self.addCleanup(shutil.rmtree, self.tmp, True)


class BundleLayout(Temp):
    def test_install_lays_out_the_bundle(self):
        bundle = install_bundle(os.path.join(self.tmp, "Zelvora.app"))
        expected = {"bin/", "bin/zelvora", "bin/zelvora-install", "share/", "share/applications/",
                    "share/applications/%s.desktop" % ID, "share/metainfo/", "share/metainfo/%s.metainfo.xml" % ID,
                    "share/icons/", "share/icons/hicolor/"}
        for n in SIZES:
            expected |= {"share/icons/hicolor/%dx%d/" % (n, n), "share/icons/hicolor/%dx%d/apps/" % (n, n),
                         "share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, ID)}
        self.assertEqual(tree(bundle), expected)
        self.assertTrue(os.access(os.path.join(bundle, "bin", "zelvora"), os.X_OK))
        self.assertTrue(os.access(os.path.join(bundle, "bin", "zelvora-install"), os.X_OK))
        for n in SIZES:
            self.assertEqual(png_size(os.path.join(bundle, "share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, ID))),
                             (n, n))

    def test_desktop_entry_and_metainfo_validate_and_name_the_identifier(self):
        bundle = install_bundle(os.path.join(self.tmp, "Zelvora.app"))
        entry_path = os.path.join(bundle, "share/applications/%s.desktop" % ID)
        r = run(["desktop-file-validate", entry_path])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Name"], "Zelvora")
        self.assertEqual(entry["Icon"], ID)
        # The window class is the identifier (the GTK program name): docks match it.
        self.assertEqual(entry["StartupWMClass"], ID)
        self.assertEqual(entry["Exec"], "zelvora")

        meta = os.path.join(bundle, "share/metainfo/%s.metainfo.xml" % ID)
        r = run(["appstreamcli", "validate", "--no-net", meta])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(meta, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<id>%s</id>" % ID, text)
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % ID, text)
        self.assertIn('<release version="%s"' % VERSION, text)


class UserInstall(Temp):
    """bin/zelvora-install run from an unpacked bundle, with a data home of its own."""

    def setUp(self):
        super().setUp()
        self.bundle = install_bundle(os.path.join(self.tmp, "unpacked", "Zelvora.app"))
        self.data = os.path.join(self.tmp, "home", ".local", "share")
        self.env = dict(os.environ, HOME=os.path.join(self.tmp, "home"), XDG_DATA_HOME=self.data)

    def installer(self, *args, program=None):
        return run([program or os.path.join(self.bundle, "bin", "zelvora-install"), *args], env=self.env)

    def test_install_then_uninstall_into_an_empty_home(self):
        home = self.env["HOME"]
        os.makedirs(home)
        self.assertEqual(self.installer().returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(self.data, "zelvora", "Zelvora.app", "bin", "zelvora")))
        r = self.installer("--uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree(home), set(), "every folder it made is gone")

    def test_install_then_uninstall_leaves_the_data_home_as_it_was(self):
        # Something of the user's own that must survive both steps.
        os.makedirs(os.path.join(self.data, "applications"))
        with open(os.path.join(self.data, "applications", "other.desktop"), "w") as f:
            f.write("[Desktop Entry]\n")
        before = tree(self.data)

        r = self.installer()
        self.assertEqual(r.returncode, 0, r.stderr)
        target = os.path.join(self.data, "zelvora", "Zelvora.app")
        self.assertEqual(tree(target), tree(self.bundle))
        entry_path = os.path.join(self.data, "applications", "%s.desktop" % ID)
        v = run(["desktop-file-validate", entry_path])
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Exec"], '"%s/bin/zelvora"' % target)
        self.assertEqual(entry["Icon"], ID)
        for n in SIZES:
            icon = os.path.join(self.data, "icons/hicolor/%dx%d/apps/%s.png" % (n, n, ID))
            self.assertEqual(png_size(icon), (n, n))

        # Again, from the installed bundle itself: the same result, nothing doubled.
        installed = tree(self.data)
        r = self.installer(program=os.path.join(target, "bin", "zelvora-install"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree(self.data), installed)

        r = self.installer("--uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree(self.data), before)

    def test_uninstall_without_an_installation_and_unknown_options_fail(self):
        for args, text in [(["--uninstall"], "nothing to remove"), (["--force"], "usage: zelvora-install")]:
            r = self.installer(*args)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn(text, r.stderr)
            self.assertFalse(os.path.exists(self.data), args)


class DebianPackage(Temp):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zelvora-deb-")
        bundle = install_bundle(os.path.join(cls.work, "stage", "Zelvora.app"))
        r = run(["bash", os.path.join(ROOT, "scripts", "make-deb.sh"), "--bundle", bundle,
                 "--version", VERSION, "--out", cls.work])
        if r.returncode != 0:
            raise AssertionError("make-deb.sh failed: " + r.stderr)
        cls.deb = r.stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "zelvora_%s_%s.deb" % (VERSION.replace("-", "~", 1), arch))
        self.assertEqual(self.field("Package"), "zelvora")
        # Depends comes from the libraries the program links.
        depends = self.field("Depends")
        for package in ("libgtk-4-1", "libwebkitgtk-6.0-4", "libcurl4", "libsodium23", "libarchive13", "libc6"):
            self.assertIn(package, depends)

    def test_installs_and_removes_cleanly_in_a_throwaway_root(self):
        root = os.path.join(self.tmp, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        empty = tree(root)
        dpkg = ["dpkg", "--root=" + root, "--log=" + os.path.join(self.tmp, "dpkg.log"),
                "--force-not-root", "--force-depends", "--force-script-chrootless"]

        r = run(dpkg + ["-i", self.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        bundle = os.path.join(root, "opt", "zelvora", "Zelvora.app")
        self.assertEqual(os.readlink(os.path.join(root, "usr", "bin", "zelvora")),
                         "/opt/zelvora/Zelvora.app/bin/zelvora")
        self.assertTrue(os.access(os.path.join(bundle, "bin", "zelvora"), os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(bundle, "bin", "zelvora-install")))
        # The mark that makes the in-app updater leave this installation to dpkg.
        with open(os.path.join(bundle, "share", "package-manager")) as f:
            self.assertEqual(f.read(), "dpkg\n")
        entry = os.path.join(root, "usr", "share", "applications", "%s.desktop" % ID)
        v = run(["desktop-file-validate", entry])
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        for n in SIZES:
            self.assertTrue(os.path.isfile(os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, ID))))
        self.assertTrue(os.path.isfile(os.path.join(root, "usr/share/metainfo/%s.metainfo.xml" % ID)))
        status = run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Status} ${Version}", "zelvora"]).stdout
        self.assertEqual(status, "install ok installed " + VERSION.replace("-", "~", 1))

        r = run(dpkg + ["--purge", "zelvora"])
        self.assertEqual(r.returncode, 0, r.stderr)
        # Only dpkg's own records remain.
        left = {p for p in tree(root) - empty if not p.startswith("var/lib/dpkg/")}
        self.assertEqual(left, set())

    def test_lintian_reports_no_errors_or_warnings(self):
        r = run(["lintian", "--no-tag-display-limit", self.deb])
        errors = [line for line in r.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(errors, [], r.stdout)
        self.assertIn(r.returncode, (0, 1), r.stderr)  # 1: warnings or notes only


class ReleaseRefusals(Temp):
    """Refusals of scripts/release.sh: one line, nothing built, the output folder as it was."""

    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.out)
        self.key = os.path.join(self.tmp, "release.key")
        r = run(["minisign", "-G", "-W", "-p", os.path.join(self.tmp, "release.pub"), "-s", self.key],
                stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.notes = os.path.join(self.tmp, "notes.txt")
        with open(self.notes, "w") as f:
            f.write("Fixes\n")

    def release(self, *args):
        return run(["bash", os.path.join(ROOT, "scripts", "release.sh"), *args,
                    "--build-dir", os.path.join(self.tmp, "never-built")], stdin=subprocess.DEVNULL)

    def test_refusals(self):
        garbage = os.path.join(self.tmp, "garbage.key")
        with open(garbage, "w") as f:
            f.write("not a key\n")
        base = ["--base-url", "https://downloads.example/zelvora", "--out", self.out]
        cases = [
            ("missing key", ["--key", os.path.join(self.tmp, "absent.key")] + base, None,
             "release: cannot read the secret key file "),
            ("key is a folder", ["--key", self.tmp] + base, None, "release: cannot read the secret key file "),
            ("not a minisign key", ["--key", garbage] + base, None, "is not a minisign secret key file"),
            ("version not semantic", ["--key", self.key, "--version", "1.0"] + base, None,
             'release: "1.0" is not a semantic version'),
            ("version with a leading zero", ["--key", self.key, "--version", "1.01.0"] + base, None,
             "is not a semantic version"),
            ("version with a leading v", ["--key", self.key, "--version", "v1.0.9"] + base, None,
             "is not a semantic version"),
            ("http base address", ["--key", self.key, "--base-url", "http://downloads.example", "--out", self.out],
             None, "--base-url must be an https URL"),
            ("missing notes", ["--key", self.key, "--notes", os.path.join(self.tmp, "absent.txt")] + base, None,
             "cannot read the notes file"),
            ("malformed release.json", ["--key", self.key, "--version", "1.0.9"] + base, '{"version": "1.0.9",',
             "release.json is not valid JSON"),
            ("release.json in form one", ["--key", self.key, "--version", "1.0.9"] + base,
             '{"version": "1.0.9", "url": "https://x/a.tar.gz", "signature": "x"}',
             "is not a per-platform release document"),
            ("release.json of another version", ["--key", self.key, "--version", "1.0.9"] + base,
             '{"version": "1.0.8", "platforms": {}}', "offers version 1.0.8, not 1.0.9"),
            ("unknown option", ["--key", self.key, "--sign-only"] + base, None, "usage: release.sh"),
        ]
        document = os.path.join(self.out, "release.json")
        for what, args, existing, text in cases:
            with self.subTest(what):
                if existing is None:
                    if os.path.exists(document):
                        os.remove(document)
                else:
                    with open(document, "w") as f:
                        f.write(existing)
                before = tree(self.out)
                r = self.release(*args)
                self.assertNotEqual(r.returncode, 0)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(text, lines[0])
                self.assertEqual(tree(self.out), before)
                if existing is not None:
                    with open(document) as f:
                        self.assertEqual(f.read(), existing)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "never-built")))


class ReleaseCheck(Temp):
    """The release command's last step: the shell's verifier on a document and archive."""

    TOOL = os.path.join(BUILD, "native", "tools", "zelvora_release_check")

    def key_pair(self, name):
        pub, sec = os.path.join(self.tmp, name + ".pub"), os.path.join(self.tmp, name + ".key")
        r = run(["minisign", "-G", "-W", "-p", pub, "-s", sec], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(pub, "rb") as f:
            return base64.b64encode(f.read()).decode(), sec

    def signed(self, archive, key, comment):
        r = run(["minisign", "-S", "-s", key, "-m", archive, "-x", archive + ".sig", "-t", comment],
                stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(archive + ".sig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def test_verify_accepts_only_what_the_shell_would_install(self):
        platform = run([self.TOOL, "platform-key"]).stdout.strip()
        self.assertRegex(platform, r"^linux-[a-z0-9_]+-app$")
        pub, sec = self.key_pair("release")
        _, other = self.key_pair("other")
        archive = os.path.join(self.tmp, "Zelvora-1.0.9-%s.app.tar.gz" % platform[:-4])
        with open(archive, "wb") as f:
            f.write(b"archive bytes")
        good = self.signed(archive, sec, "Zelvora 1.0.9 version:1.0.9")
        url = "https://downloads.example/" + os.path.basename(archive)

        def document(version="1.0.9", key=platform, entry_url=url, signature=good):
            return {"version": version, "platforms": {key: {"url": entry_url, "signature": signature}}}

        cases = [
            ("the release as made", document(), None),
            ("another version offered", document(version="1.0.10"), "offers version 1.0.10, not 1.0.9"),
            ("no entry for this machine", document(key="darwin-aarch64"), "was found in the response's `platforms`"),
            ("entry names another archive", document(entry_url="https://downloads.example/other.tar.gz"),
             "does not name"),
            ("signed by another key", document(signature=self.signed(archive, other, "version:1.0.9")), "key"),
            ("trusted comment without the version", document(signature=self.signed(archive, sec, "Zelvora 1.0.9")),
             "names no release version (version:<v>), so it cannot vouch for version 1.0.9"),
            ("trusted comment of another version",
             document(signature=self.signed(archive, sec, "version:1.0.10")),
             'the signature is for version "1.0.10", not for the offered version 1.0.9'),
        ]
        doc_path = os.path.join(self.tmp, "release.json")
        for what, doc, error in cases:
            with self.subTest(what):
                with open(doc_path, "w") as f:
                    json.dump(doc, f)
                r = run([self.TOOL, "verify", doc_path, archive, "1.0.9", pub])
                if error is None:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertTrue(r.stderr.startswith("release check failed: "), r.stderr)
                    self.assertIn(error, r.stderr)
        # The archive changed after signing.
        with open(doc_path, "w") as f:
            json.dump(document(), f)
        with open(archive, "ab") as f:
            f.write(b"!")
        r = run([self.TOOL, "verify", doc_path, archive, "1.0.9", pub])
        self.assertEqual(r.returncode, 1)
        self.assertIn("does not match", r.stderr)

if __name__ == "__main__":
    unittest.main()
