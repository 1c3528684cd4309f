"""The installation as a user or an administrator meets it: `cmake --install` into a
DESTDIR checked file by file, the menu entry, AppStream file and manual pages through
Debian's own validators, the two packages that cpack makes through dpkg-deb and lintian and
built twice to the same bytes, the service's maintainer scripts in a namespace of their own,
and, on a throwaway machine only, the packages installed with apt-get, started, removed and
purged again."""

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


# The two packages and the files of each below the prefix (no leading slash), with their modes.
WINDOW_FILES = {
    "bin/gradovik": 0o755,
    "share/applications/gradovik.desktop": 0o644,
    "share/metainfo/{appstream_id}.metainfo.xml": 0o644,
    "share/icons/hicolor/scalable/apps/gradovik.svg": 0o644,
    "share/man/man1/gradovik.1.gz": 0o644,
    "share/doc/gradovik/copyright": 0o644,
    "share/doc/gradovik/changelog.Debian.gz": 0o644,
    **{f"share/icons/hicolor/{size}x{size}/apps/gradovik.png": 0o644 for size in ICON_SIZES},
}
SERVICE_FILES = {
    "bin/gradovikd": 0o755,
    "share/man/man8/gradovikd.8.gz": 0o644,
    "share/doc/gradovikd/copyright": 0o644,
    "share/doc/gradovikd/changelog.Debian.gz": 0o644,
    "share/doc/gradovikd/examples/Gradovik.ini": 0o644,
    "lib/systemd/system/gradovikd.service": 0o644,
    "lib/sysusers.d/gradovik.conf": 0o644,
}
# Where the system looks for it, whatever the prefix.
LOGROTATE_RULE = "etc/logrotate.d/gradovikd"


def package_files(files, prefix):
    return {os.path.join(prefix, name.format(appstream_id=ARGS.appstream_id)): mode
            for name, mode in files.items()}


def installed_files(prefix):
    """Every file of a full installation below prefix (no leading slash), and its mode."""
    return {**package_files(WINDOW_FILES, prefix), **package_files(SERVICE_FILES, prefix),
            LOGROTATE_RULE: 0o644}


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


# What dpkg-shlibdeps must find for each package, and what the service must never bring.
WINDOW_LIBRARIES = ("libc6", "libqt6core6", "libqt6widgets6", "libstdc++6")
SERVICE_LIBRARIES = ("libc6", "libqt6core6", "libstdc++6", "libsystemd0", "libmosquitto1")
DISPLAY_LIBRARIES = r"libqt6gui6|libqt6widgets6|libqt6dbus6|libqt6charts6|libx11|libxcb|libgl|libegl|libwayland"


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="gradovik-package-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_two_packages_their_contents_fields_and_lintian(self):
        debs = build_packages(os.path.join(self.work, "first"))
        self.assertEqual(sorted(debs), ["gradovik", "gradovikd"])
        for package, deb in debs.items():
            self.assertEqual(os.path.basename(deb),
                             f"{package}_{ARGS.package_version}_amd64.deb")
        self.check_contents(debs["gradovik"], package_files(WINDOW_FILES, "usr"))
        self.check_contents(debs["gradovikd"], {**package_files(SERVICE_FILES, "usr"),
                                                LOGROTATE_RULE: 0o644})

        window = self.fields(debs["gradovik"])
        service = self.fields(debs["gradovikd"])
        for fields, libraries in ((window, WINDOW_LIBRARIES), (service, SERVICE_LIBRARIES)):
            self.assertIn(f"Version: {ARGS.package_version}\n", fields)
            self.assertIn("Architecture: amd64\n", fields)
            self.assertIn("Source: gradovik\n", fields)
            for library in libraries:
                self.assertRegex(fields, rf"Depends:.* {re.escape(library)}\b", "dpkg-shlibdeps")
            self.assertRegex(fields, r"Description: .+\n \S", "a summary and an extended text")
        depends = re.search(r"^Depends: (.*)$", service, re.M).group(1)
        self.assertNotRegex(depends, DISPLAY_LIBRARIES, "the service needs no display")
        self.assertNotRegex(window, r"Depends:.*gradovikd", "the window carries its own engine")
        # An upgrade from the one package that held both takes the service's files over.
        for field in ("Breaks", "Replaces"):
            self.assertIn(f"{field}: gradovik (<< {ARGS.package_version})\n", service)

        control = os.path.join(self.work, "control")
        run(["dpkg-deb", "--control", debs["gradovikd"], control])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read(), "/" + LOGROTATE_RULE + "\n")
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        self.assertIn("systemd-sysusers", postinst)
        self.assertNotRegex(postinst, r"\benable\b|\bstart\b", "the unit is not enabled")

        lintian = run(["lintian", "--tag-display-limit", "0", *debs.values()], timeout=300)
        complaints = [line for line in lintian.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(complaints, [], lintian.stdout)

    def test_built_again_the_packages_are_the_same_to_the_byte(self):
        first = build_packages(os.path.join(self.work, "first"))
        time.sleep(1.1)  # the files cpack installs anew get other times
        second = build_packages(os.path.join(self.work, "second"))
        for package in first:
            with open(first[package], "rb") as a, open(second[package], "rb") as b:
                self.assertTrue(a.read() == b.read(), f"{package}: two builds differ")
        # The time every member carries is the packaging day's, not the build's.
        listing = run(["dpkg-deb", "--contents", first["gradovikd"]]).stdout
        days = {line.split()[3] for line in listing.splitlines()}
        self.assertEqual(days, {ARGS.package_date})

    def check_contents(self, deb, expected):
        listing = run(["dpkg-deb", "--contents", deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, owner, _, _, _, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", name)
            if not mode.startswith("d"):
                files[name.lstrip("./")] = mode
        self.assertEqual(set(files), set(expected), deb)
        for name, mode in expected.items():
            self.assertEqual(files[name], "-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", name)

    def fields(self, deb):
        return run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Source",
                    "Depends", "Breaks", "Replaces", "Description"]).stdout


def build_packages(folder):
    """The packages cpack makes into folder, by package name."""
    os.makedirs(folder, exist_ok=True)
    environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    result = run(["cpack", "-G", "DEB", "-B", folder, "--config",
                  os.path.join(ARGS.build, "CPackConfig.cmake")], timeout=300, env=environment)
    if result.returncode != 0:
        raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
    debs = {name.split("_")[0]: os.path.join(folder, name)
            for name in os.listdir(folder) if name.endswith(".deb")}
    if len(debs) != 2:
        raise AssertionError(f"cpack made {sorted(debs)}")
    return debs


class MaintainerScriptTest(unittest.TestCase):
    """The service's maintainer scripts as dpkg runs them, in a mount namespace of their own
    where /run says systemd runs and systemctl, deb-systemd-invoke and systemd-sysusers are
    stand-ins that write down how they were called."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise unittest.SkipTest("SKIP: a mount namespace needs the superuser")
        self.work = tempfile.mkdtemp(prefix="gradovik-scripts-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(self.work, "calls")
        for tool in ("systemctl", "deb-systemd-invoke", "systemd-sysusers"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{tool} $*" >> "{self.calls}"\n')
            os.chmod(path, 0o755)
        self.scripts = os.path.join(ARGS.source, "packaging", "maintainer-scripts", "gradovikd")

    def run_script(self, script, *arguments, root=None):
        if os.path.exists(self.calls):
            os.remove(self.calls)
        environment = {"PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin"}
        if root:
            environment["DPKG_ROOT"] = root
        inner = ('mount -t tmpfs none /run && mkdir -p /run/systemd/system && '
                 'exec sh "$0" "$@"')
        result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner,
                      os.path.join(self.scripts, script), *arguments], env=environment)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_install_upgrade_and_removal_tell_systemd_what_it_needs(self):
        cases = [
            ("postinst", ("configure", ""),
             ["systemd-sysusers gradovik.conf", "systemctl --system daemon-reload"]),
            ("postinst", ("configure", "1.3-1"),
             ["systemd-sysusers gradovik.conf", "systemctl --system daemon-reload",
              "deb-systemd-invoke try-restart gradovikd.service"]),
            ("prerm", ("upgrade", "1.3-3"), []),
            ("prerm", ("remove",), ["deb-systemd-invoke stop gradovikd.service"]),
            ("postrm", ("upgrade", "1.3-3"), []),
            ("postrm", ("remove",), ["systemctl --system daemon-reload"]),
        ]
        for script, arguments, calls in cases:
            with self.subTest(script=script, arguments=arguments):
                self.assertEqual(self.run_script(script, *arguments), calls)

    def test_purge_removes_what_the_package_made_and_keeps_what_the_user_wrote(self):
        root = os.path.join(self.work, "root")
        made = ["var/lib/gradovik/Gradovik.history.db", "var/log/gradovik/DS18B20_Gradovik.log",
                "var/log/gradovik/DS18B20_Gradovik.log.2.gz"]
        for name in made + ["etc/gradovik/Gradovik.ini", "etc/systemd/system/other.service"]:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write("x\n")
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants)
        os.symlink("/usr/lib/systemd/system/gradovikd.service",
                   os.path.join(wants, "gradovikd.service"))
        os.symlink("/etc/systemd/system/other.service", os.path.join(wants, "other.service"))

        self.run_script("postrm", "remove", root=root)
        self.assertTrue(all(os.path.exists(os.path.join(root, name)) for name in made),
                        "a removal keeps the data")
        self.run_script("postrm", "purge", root=root)
        for name in ("var/lib/gradovik", "var/log/gradovik", wants + "/gradovikd.service"):
            self.assertFalse(os.path.lexists(os.path.join(root, name)), name)
        for name in ("etc/gradovik/Gradovik.ini", wants + "/other.service"):
            self.assertTrue(os.path.lexists(os.path.join(root, name)), name)
        os.remove(os.path.join(root, "etc/gradovik/Gradovik.ini"))
        self.run_script("postrm", "purge", root=root)
        self.assertFalse(os.path.exists(os.path.join(root, "etc/gradovik")),
                         "the empty folder goes")


class SystemInstallTest(unittest.TestCase):
    """apt-get install of the packages on the machine itself, then their removal and purge:
    only as the superuser on a machine that is there to be changed."""

    def setUp(self):
        if os.environ.get(INSTALL_TEST_VARIABLE) != "1" or os.geteuid() != 0:
            raise unittest.SkipTest(f"SKIP: only as root with {INSTALL_TEST_VARIABLE}=1")
        for package in ("gradovik", "gradovikd"):
            if run(["dpkg-query", "-W", package]).returncode == 0:
                self.fail(f"{package} is installed already: this test would replace it")
        for path in ("/usr/bin/gradovik", "/usr/bin/gradovikd", "/etc/gradovik",
                     "/var/lib/gradovik", "/var/log/gradovik"):
            if os.path.lexists(path):
                self.fail(f"{path} exists already: this test would remove it")
        self.work = tempfile.mkdtemp(prefix="gradovik-apt-")
        os.chmod(self.work, 0o755)  # apt's sandbox user reads the package from here
        self.addCleanup(shutil.rmtree, self.work, True)

    def apt(self, *arguments):
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        result = run(["apt-get", "-y", "-q", *arguments], env=environment, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_installed_started_removed_and_purged(self):
        debs = build_packages(self.work)
        try:
            # The service alone brings no display libraries.
            installing = self.apt("install", "--no-install-recommends", "--simulate",
                                  debs["gradovikd"])
            self.assertNotRegex(installing, rf"(?m)^Inst ({DISPLAY_LIBRARIES})",
                                "the service pulls in no display libraries")
            self.apt("install", "--no-install-recommends", *debs.values())
            owned = run(["dpkg-query", "-L", "gradovik", "gradovikd"]).stdout.split()
            self.check_installed()
            self.check_service_files()
            self.apt("remove", "gradovik", "gradovikd")
            left = [path for path in owned if (os.path.isfile(path) or os.path.islink(path))
                    and path != "/" + LOGROTATE_RULE]
            self.assertEqual(left, [], "every file but the conffile goes with the packages")
            self.assertTrue(os.path.exists("/var/lib/gradovik/kept"), "a removal keeps data")
            self.apt("purge", "gradovikd")
            for path in ("/var/lib/gradovik", "/var/log/gradovik", "/" + LOGROTATE_RULE):
                self.assertFalse(os.path.lexists(path), f"{path} after the purge")
            self.assertTrue(os.path.exists("/etc/gradovik/Gradovik.ini"),
                            "the administrator's settings stay")
            # What Debian keeps: the system user, whose files may outlive the package.
            if shutil.which("systemd-sysusers"):
                self.assertEqual(pwd.getpwnam("gradovik").pw_name, "gradovik")
        finally:
            # Never leave the packages on the machine, whatever failed above (dpkg passes
            # over a package that has gone already).
            purge = run(["dpkg", "--purge", "gradovik", "gradovikd"], timeout=300)
            shutil.rmtree("/etc/gradovik", ignore_errors=True)
            self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        for package in ("gradovik", "gradovikd"):
            self.assertNotEqual(run(["dpkg-query", "-W", package]).returncode, 0)

    def check_service_files(self):
        """The example passes the check; a missing settings file ends the start; the log
        rule parses; data the service made is there for the purge to take."""
        check = run(["/usr/bin/gradovikd", "--check-config",
                     "/usr/share/doc/gradovikd/examples/Gradovik.ini"])
        self.assertEqual(check.returncode, 0, check.stdout)
        start = run(["/usr/bin/gradovikd"], timeout=20)
        self.assertEqual(start.returncode, 1)
        self.assertIn("/etc/gradovik/Gradovik.ini", start.stderr)
        if shutil.which("logrotate"):
            rule = run(["logrotate", "-d", "-s", os.path.join(self.work, "state"),
                        "/" + LOGROTATE_RULE])
            self.assertEqual(rule.returncode, 0, rule.stdout + rule.stderr)
        os.makedirs("/etc/gradovik", exist_ok=True)
        shutil.copy("/usr/share/doc/gradovikd/examples/Gradovik.ini", "/etc/gradovik/")
        for folder in ("/var/lib/gradovik", "/var/log/gradovik"):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "kept"), "w") as f:
                f.write("x\n")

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
    parser.add_argument("--package-version", required=True)
    parser.add_argument("--package-date", required=True)
    parser.add_argument("--appstream-id", required=True)
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    ARGS.build = os.path.abspath(args.build)
    ARGS.version = args.version
    ARGS.package_version = args.package_version
    ARGS.package_date = args.package_date
    ARGS.appstream_id = args.appstream_id
    ARGS.source = os.path.abspath(args.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
