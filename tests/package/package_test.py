"""The installation as a user or an administrator meets it: `cmake --install` into a
DESTDIR checked file by file, the menu entry, AppStream file and manual pages through
Debian's own validators, the package that cpack makes through dpkg-deb and lintian, and, on
a throwaway machine only, the package installed with apt-get, started and removed again."""

import argparse
import os
import pwd
import re
import grp
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = argparse.Namespace()

ICON_SIZES = (16, 32, 48, 64, 128, 256)
# Only where the package is built and removed on a machine of its own (the CI box).
INSTALL_TEST_VARIABLE = "GRADOVIK_PACKAGE_INSTALL_TEST"


def installed_files(prefix):
    """Every file of a full installation below prefix (no leading slash), and its mode."""
    files = {
        "bin/gradovik": 0o755,
        "bin/gradovikd": 0o755,
        "share/applications/gradovik.desktop": 0o644,
        f"share/metainfo/{ARGS.appstream_id}.metainfo.xml": 0o644,
        "share/icons/hicolor/scalable/apps/gradovik.svg": 0o644,
        "share/man/man1/gradovik.1.gz": 0o644,
        "share/man/man8/gradovikd.8.gz": 0o644,
        "share/doc/gradovik/copyright": 0o644,
        "share/doc/gradovik/changelog.gz": 0o644,
        "lib/systemd/system/gradovikd.service": 0o644,
        "lib/sysusers.d/gradovik.conf": 0o644,
    }
    for size in ICON_SIZES:
        files[f"share/icons/hicolor/{size}x{size}/apps/gradovik.png"] = 0o644
    return {os.path.join(prefix, name): mode for name, mode in files.items()}


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=kwargs.pop("timeout", 120), **kwargs)


def install(destdir, prefix, component=None):
    command = ["cmake", "--install", ARGS.build, "--prefix", prefix]
    if component:
        command += ["--component", component]
    result = run(command, env=dict(os.environ, DESTDIR=destdir))
    if result.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")


def files_below(root):
    """Every file (not folder) below root, relative to it, with its permission bits."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def png_size(path):
    """Width, height and colour type from a PNG's header."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is no PNG")
    width, height = struct.unpack(">II", head[16:24])
    return width, height, head[25]


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


class Installed:
    """A full installation into a DESTDIR of its own, removed with it."""

    def __init__(self, prefix="/usr"):
        self.destdir = tempfile.mkdtemp(prefix="gradovik-install-")
        self.prefix = prefix
        install(self.destdir, prefix)

    def path(self, name):
        return os.path.join(self.destdir, self.prefix.lstrip("/"), name)

    def remove(self):
        shutil.rmtree(self.destdir, ignore_errors=True)


class InstallTest(unittest.TestCase):
    def test_every_file_in_its_place_with_its_mode(self):
        for prefix in ("/usr", "/opt/gradovik"):
            with self.subTest(prefix=prefix):
                installed = Installed(prefix)
                try:
                    self.assertEqual(files_below(installed.destdir),
                                     installed_files(prefix.lstrip("/")))
                    for program in ("gradovik", "gradovikd"):
                        with open(installed.path("bin/" + program), "rb") as f:
                            self.assertEqual(f.read(4), b"\x7fELF", program)
                finally:
                    installed.remove()

    def test_the_simulator_only_with_the_testing_component(self):
        destdir = tempfile.mkdtemp(prefix="gradovik-install-")
        try:
            install(destdir, "/usr", component="testing")
            self.assertEqual(set(files_below(destdir)), {"usr/bin/gradovik-sim"})
        finally:
            shutil.rmtree(destdir, ignore_errors=True)

    def test_icons_at_every_size_with_transparency(self):
        installed = Installed()
        try:
            for size in ICON_SIZES:
                width, height, colour_type = png_size(
                    installed.path(f"share/icons/hicolor/{size}x{size}/apps/gradovik.png"))
                self.assertEqual((width, height), (size, size))
                self.assertEqual(colour_type, 6, "RGBA")
        finally:
            installed.remove()


class ValidatorsTest(unittest.TestCase):
    def setUp(self):
        self.installed = Installed()
        self.addCleanup(self.installed.remove)

    def assert_clean(self, result, what):
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, f"{what}:\n{output}")
        for line in output.splitlines():
            self.assertNotRegex(line, r"(?i)\b(error|warning)\b", what)

    def test_menu_entry(self):
        path = self.installed.path("share/applications/gradovik.desktop")
        self.assert_clean(run(["desktop-file-validate", path]), "desktop-file-validate")
        entry = desktop_entry(path)
        self.assertEqual(entry["Name"], "Gradovik")
        self.assertEqual(entry["Categories"], "Utility;Monitor;")
        self.assertRegex(entry["Comment"], "[а-яА-Я]{4}", "the comment is Russian")
        self.assertTrue(os.access(self.installed.path("bin/" + entry["Exec"]), os.X_OK))
        self.assertTrue(os.path.exists(self.installed.path(
            f"share/icons/hicolor/48x48/apps/{entry['Icon']}.png")))

    def test_appstream_file(self):
        path = self.installed.path(f"share/metainfo/{ARGS.appstream_id}.metainfo.xml")
        self.assert_clean(run(["appstreamcli", "validate", "--no-net", "--pedantic", path]),
                          "appstreamcli validate")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"<id>{ARGS.appstream_id}</id>", text)
        self.assertIn('<launchable type="desktop-id">gradovik.desktop</launchable>', text)
        self.assertIn(f'<release version="{ARGS.version}"', text)

    def test_manual_pages(self):
        environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANROFFSEQ="")
        for page, name in (("man1/gradovik.1.gz", "gradovik"),
                           ("man8/gradovikd.8.gz", "gradovikd")):
            with self.subTest(page=page):
                path = self.installed.path("share/man/" + page)
                result = run(["man", "--warnings", "-E", "UTF-8", "-l", path], env=environment)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "", "groff's warnings")
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "SEE ALSO"):
                    self.assertRegex(result.stdout, rf"(?m)^{section}$")
                whatis = run(["lexgrog", path])
                self.assertEqual(whatis.returncode, 0, whatis.stdout)
                self.assertRegex(whatis.stdout, rf': "{name} - \w')


class PackageTest(unittest.TestCase):
    def test_package_contents_fields_and_lintian(self):
        work = tempfile.mkdtemp(prefix="gradovik-package-")
        self.addCleanup(shutil.rmtree, work, True)
        deb = build_package(work)
        self.assertEqual(os.path.basename(deb), f"gradovik_{ARGS.version}_amd64.deb")

        listing = run(["dpkg-deb", "--contents", deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, owner, _, _, _, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", name)
            if not mode.startswith("d"):
                files[name.lstrip("./")] = mode
        expected = installed_files("usr")
        self.assertEqual(set(files), set(expected))
        for name, mode in expected.items():
            self.assertEqual(files[name], "-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", name)

        fields = run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture",
                      "Depends", "Description"]).stdout
        self.assertIn("Package: gradovik\n", fields)
        self.assertIn(f"Version: {ARGS.version}\n", fields)
        self.assertIn("Architecture: amd64\n", fields)
        for library in ("libc6", "libqt6core6", "libqt6widgets6", "libstdc++6", "libsystemd0"):
            self.assertRegex(fields, rf"Depends:.* {re.escape(library)}\b", "by dpkg-shlibdeps")
        self.assertRegex(fields, r"Description: .+\n \S", "a summary and an extended description")

        control = os.path.join(work, "control")
        run(["dpkg-deb", "--control", deb, control])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        self.assertIn("systemd-sysusers", postinst)
        self.assertNotRegex(postinst, r"\benable\b|\bstart\b", "the unit is not enabled")

        lintian = run(["lintian", "--no-tag-display-limit", deb], timeout=300)
        complaints = [line for line in lintian.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(complaints, [], lintian.stdout)


def build_package(folder):
    result = run(["cpack", "-G", "DEB", "-B", folder, "--config",
                  os.path.join(ARGS.build, "CPackConfig.cmake")], timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
    debs = [name for name in os.listdir(folder) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs}")
    return os.path.join(folder, debs[0])


class SystemInstallTest(unittest.TestCase):
    """apt-get install of the package on the machine itself, then its removal: only as the
    superuser on a machine that is there to be changed."""

    def setUp(self):
        if os.environ.get(INSTALL_TEST_VARIABLE) != "1" or os.geteuid() != 0:
            raise unittest.SkipTest(f"SKIP: only as root with {INSTALL_TEST_VARIABLE}=1")
        if run(["dpkg-query", "-W", "gradovik"]).returncode == 0 or \
                os.path.exists("/usr/bin/gradovik"):
            self.fail("a gradovik is installed already: this test would replace it")
        self.work = tempfile.mkdtemp(prefix="gradovik-apt-")
        os.chmod(self.work, 0o755)  # apt's sandbox user reads the package from here
        self.addCleanup(shutil.rmtree, self.work, True)

    def apt(self, *arguments):
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        result = run(["apt-get", "-y", "-q", *arguments], env=environment, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_installed_started_and_removed(self):
        deb = build_package(self.work)
        try:
            self.apt("install", "--no-install-recommends", deb)
            owned = run(["dpkg-query", "-L", "gradovik"]).stdout.split()
            self.check_installed()
            self.apt("remove", "gradovik")
            left = [path for path in owned if os.path.isfile(path) or os.path.islink(path)]
            self.assertEqual(left, [], "no conffiles: every file goes with the package")
            # What Debian keeps: the system user, whose files may outlive the package.
            if shutil.which("systemd-sysusers"):
                self.assertEqual(pwd.getpwnam("gradovik").pw_name, "gradovik")
        finally:
            # Never leave the package on the machine, whatever failed above.
            self.apt("purge", "gradovik")
        self.assertNotEqual(run(["dpkg-query", "-W", "gradovik"]).returncode, 0)

    def check_installed(self):
        version = run(["/usr/bin/gradovikd", "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn(ARGS.version, version.stdout)
        self.assertFalse(os.path.lexists("/etc/systemd/system/multi-user.target.wants/"
                                         "gradovikd.service"), "the unit is not enabled")
        if shutil.which("systemd-sysusers"):
            self.assertIn("gradovik", grp.getgrnam("dialout").gr_mem)
        self.check_window_keeps_files_in_the_users_folders()

    def check_window_keeps_files_in_the_users_folders(self):
        """The installed window program, run by the superuser who could write /usr/bin,
        keeps its settings in the home folder's configuration folder."""
        home = os.path.join(self.work, "home")
        os.mkdir(home)
        environment = {"PATH": "/usr/bin:/bin", "HOME": home, "QT_QPA_PLATFORM": "offscreen",
                       "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/gradovik-bus"}
        window = subprocess.Popen(["/usr/bin/gradovik"], env=environment,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 20
            while not any(name.startswith("gradovik-worker")
                          for name in thread_names(window.pid)):
                self.assertIsNone(window.poll(), "the window program ended at start")
                self.assertLess(time.monotonic(), deadline, "the worker never started")
                time.sleep(0.05)
            window.send_signal(signal.SIGTERM)
            self.assertEqual(window.wait(timeout=20), 0)
        finally:
            if window.poll() is None:
                window.kill()
                window.wait()
        settings = os.path.join(home, ".config/gradovik/Gradovik.ini")
        self.assertTrue(os.path.isfile(settings), "the settings saved at exit")
        for folder in (".config", ".config/gradovik", ".local/state/gradovik"):
            mode = stat.S_IMODE(os.stat(os.path.join(home, folder)).st_mode)
            self.assertEqual(mode, 0o700, folder)
        self.assertFalse(os.path.exists("/usr/bin/Gradovik.ini"))


def thread_names(pid):
    names = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
    except OSError:
        pass
    return names


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--appstream-id", required=True)
    args, rest = parser.parse_known_args()
    ARGS.build = os.path.abspath(args.build)
    ARGS.version = args.version
    ARGS.appstream_id = args.appstream_id
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
