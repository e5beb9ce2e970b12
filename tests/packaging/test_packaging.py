"""The installable forms of the shell, made from the build folder the tests run in:
the bundle `cmake --install` lays out, the per-user installer it carries, the Debian
package made from it, and the release command's refusals. Real files, the desktop
tools (desktop-file-validate, appstreamcli, lintian) and dpkg into a throwaway root.
"""

import base64
import configparser
import functools
import gzip
import http.server
import json
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("ZELVORA_BUILD", os.path.join(ROOT, "build"))
CMAKE = os.environ.get("ZELVORA_CMAKE", "cmake")
ID = os.environ.get("ZELVORA_IDENTIFIER", "example.zelvora.desktop")
VERSION = os.environ.get("ZELVORA_VERSION", "1.0.8")
# The Debian version of VERSION: a pre-release sorts before its release, revision 1.
DEB_VERSION = VERSION.replace("-", "~", 1) + "-1"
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


class GnuPG:
    """A GnuPG home of its own in `folder` with one signing key made now, without a
    passphrase: nothing secret is ever part of the sources."""

    def __init__(self, folder, name):
        self.home = os.path.join(folder, "gnupg-" + name)
        os.makedirs(self.home, mode=0o700)
        r = self.gpg("--quick-gen-key", "Zelvora %s <%s@zelvora.example>" % (name, name), "ed25519", "sign", "never")
        if r.returncode != 0:
            raise AssertionError("gpg could not make a key: " + r.stderr)
        colons = self.gpg("--with-colons", "--list-secret-keys").stdout.splitlines()
        self.fingerprint = [line.split(":")[9] for line in colons if line.startswith("fpr:")][0]

    def gpg(self, *args, **kw):
        return run(["gpg", "--homedir", self.home, "--batch", "--no-tty", "--passphrase", "", *args], **kw)

    def export(self, path, secret=False):
        r = self.gpg("--export-secret-keys" if secret else "--export", "--armor" if secret else "--no-armor",
                     "--output", path, self.fingerprint)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return path

    def close(self):
        run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"])


def throwaway_dpkg_root(root):
    """An empty dpkg database under `root`; returns its admin folder."""
    admin = os.path.join(root, "var", "lib", "dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    return admin


def desktop_entry(path):
    parser = configparser.RawConfigParser(strict=True, interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def exec_arguments(value):
    """An Exec value as the Desktop Entry Specification reads it: the string escapes
    first, then arguments split at spaces, double-quoted ones with \\", \\`, \\$ and
    \\\\ escaped, and "%%" for "%" (no other field code may appear)."""
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            text, i = text + escapes[value[i + 1]], i + 2
        else:
            text, i = text + value[i], i + 1
    args, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
            continue
        arg = ""
        if text[i] == '"':
            i += 1
            while text[i] != '"':
                if text[i] == "\\":
                    assert text[i + 1] in '"`$\\', text
                    i += 1
                arg, i = arg + text[i], i + 1
            i += 1
        else:
            while i < len(text) and text[i] != " ":
                assert text[i] not in "\t\n\"'\\><~|&;$*?#()`", text
                arg, i = arg + text[i], i + 1
        out, j = "", 0
        while j < len(arg):
            if arg[j] == "%":
                assert arg[j + 1] == "%", "a field code in " + arg
                j += 1
            out, j = out + arg[j], j + 1
        args.append(out)
    return args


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
        # The window class (the class part of WM_CLASS) is the identifier: docks match it.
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


    def test_paths_with_reserved_characters_install_launch_and_uninstall(self):
        # The unpacked bundle and the data home under folders whose names hold what
        # the shell, sed and the desktop entry's Exec quoting treat specially.
        weird = "we ird|&;'\"$x`\\(*)"
        source = os.path.join(self.tmp, "from %u " + weird, "Zelvora.app")
        shutil.copytree(self.bundle, source, symlinks=True)
        for n, home_name in enumerate(["home " + weird, "home %u%% " + weird]):
            with self.subTest(home_name):
                home = os.path.join(self.tmp, str(n), home_name)
                data = os.path.join(home, ".local", "share")
                env = dict(self.env, HOME=home, XDG_DATA_HOME=data)
                os.makedirs(home)
                r = run([os.path.join(source, "bin", "zelvora-install")], env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                target = os.path.join(data, "zelvora", "Zelvora.app")
                program = os.path.join(target, "bin", "zelvora")
                self.assertEqual(tree(target), tree(self.bundle))
                entry_path = os.path.join(data, "applications", "%s.desktop" % ID)
                v = run(["desktop-file-validate", entry_path])
                self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
                # The entry as the Desktop Entry Specification reads it: the program, no arguments.
                self.assertEqual(exec_arguments(desktop_entry(entry_path)["Exec"]), [program])

                if "%" not in home_name:
                    # GLib's own reading (gio launch) runs exactly the installed
                    # program, here one that reports how it was started into a FIFO.
                    # (GLib cannot load an entry whose program path holds "%": it
                    # looks for the program before undoing "%%".)
                    fifo = os.path.join(self.tmp, "started")
                    os.mkfifo(fifo)
                    with open(program, "w") as f:
                        f.write("#!/bin/sh\nprintf '%%s\\n%%s\\n' \"$0\" \"$#\" > '%s'\n" % fifo)
                    # The program inherits gio's output: a file, not a pipe gio's
                    # reader would wait on while the program waits on the FIFO.
                    with open(os.path.join(self.tmp, "gio.err"), "w+") as err:
                        # (GLib's own cache goes elsewhere: the home is checked below.)
                        gio_env = dict(env, XDG_CACHE_HOME=os.path.join(self.tmp, "cache"))
                        launched = subprocess.run(["gio", "launch", entry_path], env=gio_env,
                                                  stdout=subprocess.DEVNULL, stderr=err)
                        err.seek(0)
                        self.assertEqual(launched.returncode, 0, err.read())
                    with open(fifo) as f:
                        self.assertEqual(f.read(), "%s\n0\n" % program)

                with open(os.path.join(data, "zelvora", "installed"), encoding="utf-8") as f:
                    manifest = f.read().splitlines()
                self.assertIn("file " + entry_path, manifest)
                self.assertIn("tree " + target, manifest)
                r = run([os.path.join(source, "bin", "zelvora-install"), "--uninstall"], env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(tree(home), set(), "everything it made is gone")

    def test_refusals_leave_the_data_home_as_it_was(self):
        """Files of the user's own under the names it would write, and folders it
        cannot write into: one line, non-zero, nothing created or changed."""
        entry = os.path.join("applications", "%s.desktop" % ID)
        icon = os.path.join("icons", "hicolor", "64x64", "apps", "%s.png" % ID)

        def own_file(rel):
            def make():
                os.makedirs(os.path.dirname(os.path.join(self.data, rel)))
                with open(os.path.join(self.data, rel), "w") as f:
                    f.write("the user's own\n")
            return make

        def link_to_missing(rel):
            def make():
                os.makedirs(os.path.dirname(os.path.join(self.data, rel)), exist_ok=True)
                os.symlink(os.path.join(self.tmp, "gone"), os.path.join(self.data, rel))
            return make

        def a_file(rel):
            def make():
                os.makedirs(os.path.dirname(os.path.join(self.data, rel)), exist_ok=True)
                with open(os.path.join(self.data, rel), "w") as f:
                    f.write("not a folder\n")
            return make

        cases = [
            ("the user's own desktop entry", own_file(entry),
             "%s already exists and was not installed by zelvora-install" % os.path.join(self.data, entry)),
            ("the user's own icon", own_file(icon),
             "%s already exists and was not installed by zelvora-install" % os.path.join(self.data, icon)),
            ("a bundle it did not install", own_file(os.path.join("zelvora", "Zelvora.app", "mine")),
             "zelvora/Zelvora.app already exists and was not installed by zelvora-install"),
            ("applications is a link to a missing folder", link_to_missing("applications"),
             "%s is a link to a missing folder (%s)" % (os.path.join(self.data, "applications"),
                                                        os.path.join(self.tmp, "gone"))),
            ("an icon folder is a link to a missing folder", link_to_missing(os.path.join("icons", "hicolor")),
             "is a link to a missing folder"),
            ("applications is a file", a_file("applications"),
             "%s is in the way: it is not a folder" % os.path.join(self.data, "applications")),
        ]
        for what, make, text in cases:
            with self.subTest(what):
                shutil.rmtree(self.data, ignore_errors=True)
                make()
                before = tree(self.data)
                contents = {p: read_bytes(os.path.join(self.data, p)) for p in before
                            if os.path.isfile(os.path.join(self.data, p))}
                r = self.installer()
                self.assertNotEqual(r.returncode, 0)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("zelvora-install: "), lines[0])
                self.assertIn(text, lines[0])
                self.assertEqual(tree(self.data), before)
                for p, data in contents.items():
                    with open(os.path.join(self.data, p), "rb") as f:
                        self.assertEqual(f.read(), data, p)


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
        # The same bundle as a package that adds the apt repository it comes from.
        cls.keys = GnuPG(cls.work, "repository")
        cls.keyring = cls.keys.export(os.path.join(cls.work, "zelvora.gpg"))
        cls.keys.close()
        os.makedirs(os.path.join(cls.work, "with-apt"))
        r = run(["bash", os.path.join(ROOT, "scripts", "make-deb.sh"), "--bundle", bundle, "--version", VERSION,
                 "--out", os.path.join(cls.work, "with-apt"), "--revision", "3",
                 "--apt-url", "https://apt.zelvora.example/stable/", "--apt-keyring", cls.keyring])
        if r.returncode != 0:
            raise AssertionError("make-deb.sh --apt-url failed: " + r.stderr)
        cls.apt_deb = r.stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "zelvora_%s_%s.deb" % (DEB_VERSION, arch))
        self.assertEqual(self.field("Package"), "zelvora")
        self.assertEqual(self.field("Version"), DEB_VERSION)
        # The interface is Chinese: the CJK fonts, where the system has none of its own;
        # and a dictionary for spell checking in text fields.
        self.assertEqual(self.field("Recommends"), "fonts-noto-cjk, hunspell-en-us | hunspell-dictionary")
        # Depends comes from the libraries the program links.
        depends = self.field("Depends")
        for package in ("libgtk-4-1", "libwebkitgtk-6.0-4", "libcurl4", "libsodium23", "libarchive13", "libc6"):
            self.assertIn(package, depends)

    def test_installs_and_removes_cleanly_in_a_throwaway_root(self):
        root = os.path.join(self.tmp, "root")
        admin = throwaway_dpkg_root(root)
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
        self.assertEqual(status, "install ok installed " + DEB_VERSION)
        # Without a repository address the package adds no apt source.
        self.assertFalse(os.path.exists(os.path.join(root, "etc")))
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "share", "keyrings")))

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

    def test_lintian_pedantic_finds_nothing_beyond_the_overrides(self):
        # Every tag, down to pedantic and informational ones (the hardening tags among
        # them), for both forms of the package; the overrides the package ships are
        # the only ones lintian leaves out.
        for deb in (self.deb, self.apt_deb):
            with self.subTest(os.path.basename(deb)):
                r = run(["lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", deb])
                self.assertEqual([line for line in r.stdout.splitlines() if line.strip()], [], r.stdout + r.stderr)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_package_with_a_repository_adds_and_removes_its_apt_source(self):
        root = os.path.join(self.tmp, "root")
        admin = throwaway_dpkg_root(root)
        empty = tree(root)
        dpkg = ["dpkg", "--root=" + root, "--log=" + os.path.join(self.tmp, "dpkg.log"),
                "--force-not-root", "--force-depends", "--force-script-chrootless"]
        self.assertEqual(os.path.basename(self.apt_deb).split("_")[1], VERSION.replace("-", "~", 1) + "-3")
        r = run(dpkg + ["-i", self.apt_deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        source = os.path.join(root, "etc", "apt", "sources.list.d", "zelvora.sources")
        keyring = os.path.join(root, "usr", "share", "keyrings", "zelvora.gpg")
        with open(source) as f:
            self.assertEqual(f.read(), "Types: deb\nURIs: https://apt.zelvora.example/stable\nSuites: stable\n"
                                       "Components: main\nSigned-By: /usr/share/keyrings/zelvora.gpg\n")
        with open(keyring, "rb") as f, open(self.keyring, "rb") as g:
            self.assertEqual(f.read(), g.read())
        # apt reads the key and the source entry as they were installed.
        listed = run(["gpg", "--batch", "--no-default-keyring", "--keyring", keyring, "--with-colons", "--list-keys"])
        self.assertIn(self.keys.fingerprint, listed.stdout, listed.stderr)
        for path in ("/etc/apt/sources.list.d/zelvora.sources", "/usr/share/keyrings/zelvora.gpg"):
            owner = run(["dpkg-query", "--admindir=" + admin, "-S", path])
            self.assertEqual(owner.stdout.strip(), "zelvora: " + path, owner.stderr)
        conffiles = run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Conffiles}", "zelvora"]).stdout
        self.assertIn("/etc/apt/sources.list.d/zelvora.sources", conffiles)

        # Removing keeps the configuration file, as for every package; purging removes it.
        r = run(dpkg + ["--remove", "zelvora"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(keyring))
        self.assertTrue(os.path.exists(source))
        r = run(dpkg + ["--purge", "zelvora"])
        self.assertEqual(r.returncode, 0, r.stderr)
        left = {p for p in tree(root) - empty if not p.startswith("var/lib/dpkg/")}
        self.assertEqual(left, set())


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

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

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
            ("base address with a space", ["--key", self.key, "--base-url", "https://downloads.example/zel vora",
                                           "--out", self.out], None,
             "--base-url must not hold spaces or control characters"),
            ("base address with a line break", ["--key", self.key, "--base-url", "https://downloads.example/\nx",
                                                "--out", self.out], None,
             "--base-url must not hold spaces or control characters"),
            ("notes that are not UTF-8", ["--key", self.key, "--notes", self.write("latin1.txt", b"Caf\xe9\n")] + base,
             None, "latin1.txt is not UTF-8 text (byte 3)"),
            # 5 MiB of notes: the document would pass the updater's 4 MiB limit.
            ("notes too large", ["--key", self.key, "--notes", self.write("long.txt", b"x" * (5 << 20))] + base,
             None, "long.txt is too large: 5242882 bytes in the release document, at most 1048576"),
            # Under the limit as bytes, over it once quotes are escaped in JSON.
            ("notes too large once escaped", ["--key", self.key, "--notes",
                                              self.write("quotes.txt", b'"' * (600 << 10))] + base,
             None, "quotes.txt is too large: 1228802 bytes in the release document"),
            ("existing release.json that leaves no room",
             ["--key", self.key, "--version", "1.0.9", "--notes", self.notes] + base,
             json.dumps({"version": "1.0.9", "platforms": {"p%d" % i: {"url": "https://x/" + "a" * 4000, "signature": "s"}
                                                           for i in range(1100)}}),
             "would be about"),
            ("rollout above 100", ["--key", self.key, "--rollout", "101"] + base, None,
             "--rollout must be a whole percentage from 0 to 100"),
            ("rollout with a leading zero", ["--key", self.key, "--rollout", "050"] + base, None,
             "--rollout must be a whole percentage"),
            ("rollout as a fraction", ["--key", self.key, "--rollout", "12.5"] + base, None,
             "--rollout must be a whole percentage"),
            ("Debian revision 0", ["--key", self.key, "--deb-revision", "0"] + base, None,
             "--deb-revision must be a positive number"),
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


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class StaticServer:
    """A static web server on 127.0.0.1 serving one folder, as any static host would."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=folder))
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class AptRepository(Temp):
    """The release command's apt repository, end to end: releases 1.0.8 and 1.0.9 into
    one folder, served over loopback HTTP, used by apt-get in a throwaway root."""

    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "out")
        self.www = os.path.join(self.tmp, "www")
        self.server = StaticServer(self.www)
        self.addCleanup(self.server.close)
        self.url = "http://127.0.0.1:%d" % self.server.port
        self.keys = GnuPG(self.tmp, "repository")
        self.addCleanup(self.keys.close)
        self.other = GnuPG(self.tmp, "other")
        self.addCleanup(self.other.close)
        self.minisign_key = os.path.join(self.tmp, "release.key")
        pub = os.path.join(self.tmp, "release.pub")
        r = run(["minisign", "-G", "-W", "-p", pub, "-s", self.minisign_key], stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(pub, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.root = os.path.join(self.tmp, "root")
        self.arch = run(["dpkg", "--print-architecture"]).stdout.strip()

    def release(self, version, apt_key, env=None):
        args = ["bash", os.path.join(ROOT, "scripts", "release.sh"), "--key", self.minisign_key,
                "--base-url", "https://127.0.0.1/files", "--out", self.out, "--version", version,
                "--apt-key", apt_key, "--build-dir", os.path.join(BUILD, "apt-release-build"),
                "--", "-DZELVORA_UPDATER_PUBKEY=" + self.pubkey, "-DZELVORA_APT_URL=" + self.url]
        if os.environ.get("ZELVORA_LAUNCHER"):
            args.append("-DCMAKE_CXX_COMPILER_LAUNCHER=" + os.environ["ZELVORA_LAUNCHER"])
        r = run(args, stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def publish(self):
        """What the static host serves: the output folder as it is now."""
        shutil.rmtree(self.www)
        shutil.copytree(self.out, self.www)

    def apt_root(self):
        """An apt configuration of its own under self.root (no chroot): the host's dpkg
        database, so that the shell's libraries count as installed, no other source."""
        root = self.root
        admin = throwaway_dpkg_root(root)
        shutil.copyfile("/var/lib/dpkg/status", os.path.join(admin, "status"))
        # Their files stay the host's: empty file lists.
        names = run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${binary:Package}\\n"]).stdout.split()
        for name in names:
            open(os.path.join(admin, "info", name + ".list"), "w").close()
        for d in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/trusted.gpg.d",
                  "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/log/apt"):
            os.makedirs(os.path.join(root, d))
        self.apt_conf = os.path.join(root, "apt.conf")
        with open(self.apt_conf, "w") as f:
            f.write('Dir "%s/";\n' % root)
            f.write('Dir::State::status "%s/var/lib/dpkg/status";\n' % root)
            f.write('APT::Architecture "%s";\nAPT::Architectures { "%s"; };\n' % (self.arch, self.arch))
            f.write('APT::Sandbox::User "root";\nDebug::NoLocking "true";\nAcquire::Languages "none";\n')
            f.write('Dir::Bin::dpkg "/usr/bin/dpkg";\n')
            f.write('DPkg::Options { "--root=%s"; "--admindir=%s"; "--log=%s/dpkg.log"; "--force-not-root"; '
                    '"--force-script-chrootless"; };\n' % (root, admin, root))
        return admin

    def apt_get(self, *args, keyring):
        """apt-get with the throwaway configuration; /usr/share/keyrings is, for this
        call only, a private folder holding `keyring` as zelvora.gpg, so that the
        source entry the package installs is read as written (Signed-By)."""
        script = ('mount -t tmpfs tmpfs /usr/share/keyrings && cp "$0" /usr/share/keyrings/zelvora.gpg && '
                  'exec apt-get -q "$@"')
        return run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, keyring, *args],
                   env=dict(os.environ, APT_CONFIG=self.apt_conf, DEBIAN_FRONTEND="noninteractive"))

    def installed_version(self, admin):
        return run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Version}", "zelvora"]).stdout

    def test_apt_installs_then_upgrades_from_the_signed_repository(self):
        # 1.0.8 signed with the key file, 1.0.9 with the key id from the user's own GnuPG home.
        key_file = self.keys.export(os.path.join(self.tmp, "repository.asc"), secret=True)
        scratch = os.path.join(self.tmp, "scratch")
        os.makedirs(scratch)
        self.release("1.0.8", key_file, env=dict(os.environ, TMPDIR=scratch))
        # The key file was read for the run only: no copy of it is left anywhere.
        self.assertEqual(os.listdir(scratch), [])
        packets = run(["gpg", "--batch", "--list-packets", os.path.join(self.out, "zelvora.gpg")]).stdout
        self.assertIn("public key packet", packets)
        self.assertNotIn("secret", packets)
        # A new version starts a new release document; the repository keeps growing.
        os.rename(os.path.join(self.out, "release.json"), os.path.join(self.tmp, "release-1.0.8.json"))
        self.publish()
        admin = self.apt_root()
        public_key = os.path.join(self.out, "zelvora.gpg")
        sources = os.path.join(self.root, "etc", "apt", "sources.list.d")
        with open(os.path.join(sources, "bootstrap.sources"), "w") as f:
            f.write("Types: deb\nURIs: %s\nSuites: stable\nComponents: main\n"
                    "Signed-By: /usr/share/keyrings/zelvora.gpg\n" % self.url)
        r = self.apt_get("update", keyring=public_key)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.apt_get("install", "-y", "--no-install-recommends", "zelvora", keyring=public_key)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.installed_version(admin), "1.0.8-1")
        self.assertTrue(os.access(os.path.join(self.root, "opt/zelvora/Zelvora.app/bin/zelvora"), os.X_OK))
        # From now on apt uses what the package installed: its source entry and its key.
        os.remove(os.path.join(sources, "bootstrap.sources"))
        with open(os.path.join(sources, "zelvora.sources")) as f:
            self.assertIn("URIs: %s\n" % self.url, f.read())
        installed_key = os.path.join(self.root, "usr", "share", "keyrings", "zelvora.gpg")

        self.release("1.0.9", self.keys.fingerprint, env=dict(os.environ, GNUPGHOME=self.keys.home))
        pool = os.path.join(self.out, "pool", "main", "z", "zelvora")
        self.assertEqual(sorted(os.listdir(pool)),
                         ["zelvora_1.0.8-1_%s.deb" % self.arch, "zelvora_1.0.9-1_%s.deb" % self.arch])
        dist = os.path.join(self.out, "dists", "stable")
        self.assertEqual(sorted(os.listdir(dist)), ["InRelease", "Release", "Release.gpg", "main"])
        with open(os.path.join(dist, "main", "binary-" + self.arch, "Packages")) as f:
            versions = sorted(line.split()[1] for line in f if line.startswith("Version: "))
        self.assertEqual(versions, ["1.0.8-1", "1.0.9-1"])
        # Both signatures verify with the public key alone.
        for check in ([os.path.join(dist, "InRelease")],
                      [os.path.join(dist, "Release.gpg"), os.path.join(dist, "Release")]):
            v = run(["gpgv", "--keyring", public_key, *check])
            self.assertEqual(v.returncode, 0, v.stderr)
        self.publish()

        r = self.apt_get("update", keyring=installed_key)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.apt_get("install", "-y", "--only-upgrade", "zelvora", keyring=installed_key)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.installed_version(admin), "1.0.9-1")
        print("\napt upgrade: " + " | ".join(line for line in r.stdout.splitlines()
                                              if "zelvora" in line or "upgraded" in line), flush=True)

        # Served indexes that were changed, or signed by another key, are refused.
        lists = os.path.join(self.root, "var", "lib", "apt", "lists")
        binary = os.path.join(self.www, "dists", "stable", "main", "binary-" + self.arch)

        def tamper_packages():
            for name in ("Packages", "Packages.gz"):
                path = os.path.join(binary, name)
                opener = gzip.open if name.endswith(".gz") else open
                with opener(path, "rb") as f:
                    text = f.read()
                with opener(path, "wb") as f:
                    f.write(text.replace(b"Version: 1.0.9-1", b"Version: 1.0.9-2"))

        def sign_with_other_key():
            release = os.path.join(self.www, "dists", "stable", "Release")
            for name, args in (("InRelease", ["--clearsign"]), ("Release.gpg", ["--armor", "--detach-sign"])):
                target = os.path.join(self.www, "dists", "stable", name)
                os.remove(target)
                r = self.other.gpg("--local-user", self.other.fingerprint, *args, "--output", target, release)
                self.assertEqual(r.returncode, 0, r.stderr)

        cases = [("tampered Packages", tamper_packages, ("Hash Sum mismatch", "unexpected size")),
                 ("signed by another key", sign_with_other_key, ("NO_PUBKEY", "is not signed"))]
        for what, tamper, messages in cases:
            with self.subTest(what):
                self.publish()
                tamper()
                shutil.rmtree(lists)
                os.makedirs(os.path.join(lists, "partial"))
                r = self.apt_get("update", keyring=installed_key)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(any(m in r.stdout + r.stderr for m in messages), r.stdout + r.stderr)
                print("%s: %s" % (what, " | ".join(line for line in r.stderr.splitlines() if line.startswith(("E:", "W:")))),
                      flush=True)
        self.assertEqual(self.installed_version(admin), "1.0.9-1")

    def test_unusable_keys_are_refused_before_the_build(self):
        public_only = self.keys.export(os.path.join(self.tmp, "public.asc"))
        garbage = os.path.join(self.tmp, "garbage.asc")
        with open(garbage, "w") as f:
            f.write("not a key\n")
        empty_home = os.path.join(self.tmp, "empty-gnupg")
        os.makedirs(empty_home, mode=0o700)
        cases = [
            ("not a key", garbage, None, "holds no OpenPGP key"),
            ("public key only", public_only, None, "no secret OpenPGP key for"),
            ("unknown key id", self.keys.fingerprint, empty_home, "no secret OpenPGP key for"),
        ]
        for what, key, home, text in cases:
            with self.subTest(what):
                env = dict(os.environ, GNUPGHOME=home or self.keys.home)
                r = run(["bash", os.path.join(ROOT, "scripts", "release.sh"), "--key", self.minisign_key,
                         "--base-url", "https://127.0.0.1/files", "--out", self.out, "--apt-key", key,
                         "--build-dir", os.path.join(self.tmp, "never-built")], stdin=subprocess.DEVNULL, env=env)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(self.out))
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

    def test_base_url_is_read_by_the_shells_url_parser(self):
        cases = [
            ("https://downloads.example/zelvora", None),
            ("https://downloads.example/zelvora/1.0.9/", None),
            ("https://127.0.0.1:18443/files", None),
            ("https://[::1]:8443/files", None),
            ("https://downloads.example/zel vora", "holds a space or a control character"),
            ("https://downloads.example/\x7f", "holds a space or a control character"),
            ("http://downloads.example/zelvora", "must be an https URL"),
            ("https://", "is not a URL ("),
            ("https://downloads.example:99999/", "is not a URL ("),
            ("https://exa%mple/", "is not a URL ("),
            ("https://user:pw@downloads.example/", "must not carry a user name or password"),
            ("https://downloads.example/?v=1", "must not carry a query or fragment"),
            ("https://downloads.example/#top", "must not carry a query or fragment"),
            ("https://Downloads.Example/zelvora", "is not written as the shell reads it (https://downloads.example/zelvora)"),
            ("https://downloads.example/a/../b", "is not written as the shell reads it (https://downloads.example/b)"),
            ("https://downloads.example\\files", "is not written as the shell reads it"),
            ("https://d\u00f6wnloads.example/", "is not written as the shell reads it (https://xn--dwnloads-n4a.example/)"),
            ("https://downloads.example/caf\u00e9", "is not written as the shell reads it (https://downloads.example/caf%C3%A9)"),
        ]
        for url, error in cases:
            with self.subTest(url):
                r = run([self.TOOL, "base-url", url])
                if error is None:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(error, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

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
