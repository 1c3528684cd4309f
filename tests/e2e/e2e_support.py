"""Shared pieces of the end-to-end tests: the real gradovik and gradovik-sim programs in a
temporary folder each, the settings file they start from, and the surfaces a user sees
(the status page over HTTP, the icon, the log file, the saved settings)."""

import argparse
import html
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Sanitizer builds run several times slower; their script raises this factor.
SLOWDOWN = float(os.environ.get("GRADOVIK_TEST_SLOWDOWN", "1"))

PROGRAMS = {"gradovik": None, "sim": None}

BOM = b"\xef\xbb\xbf"
FAMILY_DS18S20 = 0x10
FAMILY_DS18B20 = 0x28


def main():
    """unittest.main with the program paths taken off the command line first."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--gradovik", required=True)
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    PROGRAMS["gradovik"] = os.path.abspath(args.gradovik)
    PROGRAMS["sim"] = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def seconds(base):
    """A deadline of base seconds, stretched for slow (sanitizer) builds."""
    return base * SLOWDOWN


def wait_until(condition, timeout, what, step=0.05):
    """Polls condition() until it returns something true; fails the test after timeout."""
    deadline = time.monotonic() + seconds(timeout)
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(step)
    raise AssertionError(f"timed out after {seconds(timeout):.0f} s waiting for {what}")


def free_tcp_port():
    """A TCP port that nothing listens on right now (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ROM codes, computed here independently of the program and the simulator.

def crc8(data):
    crc = 0
    for byte in data:
        for _ in range(8):
            mix = (crc ^ byte) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            byte >>= 1
    return crc


class Rom:
    """A 1-Wire ROM code: family, 48-bit serial number, CRC-8."""

    def __init__(self, family, serial):
        body = bytes([family]) + serial.to_bytes(6, "little")
        self.family = family
        self.serial = serial
        self.bytes = body + bytes([crc8(body)])

    @property
    def text(self):
        """The program's form, e.g. 28-000005C4B3A2-2F."""
        return f"{self.family:02X}-{self.serial:012X}-{self.bytes[7]:02X}"

    @property
    def settings_id(self):
        """The signed little-endian 64-bit ID of the settings file."""
        return int.from_bytes(self.bytes, "little", signed=True)

    @property
    def type_text(self):
        return {FAMILY_DS18B20: "DS18B20", FAMILY_DS18S20: "DS1820 / DS18S20"}[self.family]


# The settings file.

DEMO_LINE = re.compile(r"\s*(ds18b20|ds18s20)\s.*?serial=([0-9A-Fa-f]+).*#\s*name:\s*(.+?)"
                       r"\s*(?:;\s*limits:\s*(\S+)\.\.(\S+)\s*)?$")


def demo_lines(config):
    families = {"ds18b20": FAMILY_DS18B20, "ds18s20": FAMILY_DS18S20}
    for line in open(config, encoding="utf-8"):
        m = DEMO_LINE.match(line)
        if m:
            yield Rom(families[m[1]], int(m[2], 16)), m


def demo_sensors(config):
    """The thermometers of a gradovik-sim config, each named by the "name:" comment of its
    line, in the config's order: (Rom, name) pairs."""
    return [(rom, m[3]) for rom, m in demo_lines(config)]


def demo_limits(config):
    """The own limits of the "limits: low..high" comments: texts by the Rom's settings ID."""
    return {rom.settings_id: (m[4], m[5]) for rom, m in demo_lines(config) if m[4]}


def settings_text(port, sensors=(), server_port=None, interval=1, thermo=(1, 0, 30),
                  log=1, low_cpu=0, limits=None):
    """A Gradovik.ini in the program's own form. sensors: (Rom, name) pairs; limits: their
    own limits as (low, high) texts by settings ID."""
    thermo_control, thermo_min, thermo_max = thermo
    lines = ["", f"Port = {port}", f"Interval = {interval}",
             f"ThermoControl = {thermo_control}", f"ThermoMin = {thermo_min}",
             f"ThermoMax = {thermo_max}", f"Log = {log}", f"CPU_MinUsage = {low_cpu}",
             "Invert = 0", "[Sensors]", f"Count = {len(sensors)}"]
    for n, (rom, name) in enumerate(sensors, start=1):
        lines += [f"ID_{n} = {rom.settings_id}", f"Name_{n} = {name}"]
        if limits and rom.settings_id in limits:
            low, high = limits[rom.settings_id]
            lines += [f"Min_{n} = {low}", f"Max_{n} = {high}"]
    enable = 0 if server_port is None else 1
    lines += ["[Server]", f"Enable = {enable}", f"Port = {server_port or 80}", "IPv6 = 0"]
    return "\ufeff" + "\n".join(lines) + "\n"


def saved_sensors(ini_text):
    """The (ID, name) pairs of the [Sensors] group of a settings file, in order."""
    group = re.search(r"^\[Sensors\]\n(.*?)(?=^\[|\Z)", ini_text, re.M | re.S).group(1)
    values = dict(re.findall(r"^(\w+) = (.*)$", group, re.M))
    return [(int(values[f"ID_{n}"]), values[f"Name_{n}"])
            for n in range(1, int(values["Count"]) + 1)]


# The status page.

PAGE_ROW = re.compile(r'<tr><td style="text-align: center;">(.*?)</td>'
                      r'<td style="text-align: center;">(.*?)</td></tr>')


def page_rows(body):
    """(name, value) of each sensor row; the page escapes markup characters."""
    return [(html.unescape(name), html.unescape(value))
            for name, value in PAGE_ROW.findall(body.decode("utf-8"))]


def http_get(port, path, timeout=5, headers=None):
    """(status, headers, body) of one GET on loopback."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds(timeout))
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


# The programs.

def _stop_process(process, sig, timeout):
    """Signals a process group and waits; kills it when it does not end in time."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
    try:
        return process.wait(timeout=seconds(timeout))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise AssertionError(f"{process.args[0]} did not end within {timeout} s of {sig!r}")


class Simulator:
    """gradovik-sim on a pseudo-terminal, its link and control socket in folder."""

    def __init__(self, folder, config, options=()):
        """options: further command-line options, such as the adapter's kind."""
        self.link = os.path.join(folder, "ttyGradovikSim")
        self.control = self.link + ".ctl"
        config_path = os.path.join(folder, "bus.conf")
        with open(config_path, "w", encoding="utf-8") as f:
            f.write(config)
        self.output = open(os.path.join(folder, "sim.out"), "w+b")
        self.process = subprocess.Popen(
            [PROGRAMS["sim"], *options, "--config", config_path, self.link],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            start_new_session=True)
        wait_until(self._ready, 10, "the simulator's ready line")

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError(f"gradovik-sim ended early:\n{self.log()}")
        return b"ready" in self._read()

    def _read(self):
        self.output.seek(0)
        return self.output.read()

    def log(self):
        return self._read().decode("utf-8", "replace")

    def send(self, command):
        """One control command through the program's own client mode; returns the answer."""
        result = subprocess.run([PROGRAMS["sim"], "--send", self.control, command],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=seconds(10))
        if result.returncode != 0 or not result.stdout.startswith("ok"):
            raise AssertionError(f"sim command {command!r} failed: {result.stdout}{result.stderr}")
        return result.stdout.strip()

    def stop(self):
        _stop_process(self.process, signal.SIGTERM, 10)
        self.output.close()


class Gradovik:
    """The gradovik program, linked or copied into folder so that its settings and log
    files live there, on the offscreen platform."""

    def __init__(self, folder):
        self.folder = folder
        self.binary = os.path.join(folder, "gradovik")
        try:
            os.link(PROGRAMS["gradovik"], self.binary)
        except OSError:
            shutil.copy2(PROGRAMS["gradovik"], self.binary)
        self.ini_path = os.path.join(folder, "Gradovik.ini")
        self.log_path = os.path.join(folder, "DS18B20_Gradovik.log")
        self.process = None
        self.output = None

    def write_settings(self, text):
        with open(self.ini_path, "w", encoding="utf-8") as f:
            f.write(text)

    def settings(self):
        with open(self.ini_path, "rb") as f:
            return f.read()

    def start(self, args=(), session_bus="unix:path=/nonexistent/gradovik-test-bus",
              descriptors=None, display=None):
        """session_bus: the session bus address it gets (by default none: its alerts must
        not reach the desktop of whoever runs the tests); descriptors: a lower
        RLIMIT_NOFILE; display: an X display to show the window on instead of none."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", DBUS_SESSION_BUS_ADDRESS=session_bus)
        env.pop("DISPLAY", None)
        if display is not None:
            env.update(QT_QPA_PLATFORM="xcb", DISPLAY=display)
            # libxkbcommon-x11 reads its keymap names with strndup past their terminator,
            # which AddressSanitizer's strict string checks report from inside that library.
            if "ASAN_OPTIONS" in env:
                env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        self.output = open(os.path.join(self.folder, "gradovik.out"), "ab")

        def limit():
            if descriptors is not None:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, hard))
        # Started from elsewhere on purpose: the program must find its files by itself.
        self.process = subprocess.Popen([self.binary, *args], cwd="/", env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        preexec_fn=limit)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Ends the program with sig; returns its exit status (and shows what the program
        printed when that is not 0, such as a sanitizer's report). Fails when it has not
        ended within timeout seconds (stretched)."""
        status = _stop_process(self.process, sig, timeout)
        self.output.close()
        if status != 0 and sig != signal.SIGKILL:
            print(f"gradovik ended with status {status}:\n{self.printed()}", file=sys.stderr)
        return status

    def printed(self):
        with open(os.path.join(self.folder, "gradovik.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def log_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


class VirtualDisplay:
    """An Xvfb of the test's own on a display number it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        with os.fdopen(read) as chosen:
            number = chosen.readline().strip()
        if not number:
            self.stop()
            raise AssertionError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        _stop_process(self.process, signal.SIGTERM, 5)


class ProgramTestCase(unittest.TestCase):
    """Each test gets its own folder with a simulator and a gradovik in it; both are
    ended in every path."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="gradovik-e2e-")
        self.sim = None
        self.app = None

    def tearDown(self):
        if self.app is not None and self.app.running():
            self.app.stop(signal.SIGKILL)
        if self.sim is not None and self.sim.process.poll() is None:
            self.sim.stop()
        if os.environ.get("GRADOVIK_KEEP_TEMP"):
            print(f"kept {self.folder}", file=sys.stderr)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def start_sim(self, config):
        self.sim = Simulator(self.folder, config)
        return self.sim

    def start_app(self, settings, args=(), **start):
        self.app = Gradovik(self.folder)
        self.app.write_settings(settings)
        self.app.start(args, **start)
        return self.app

    def restart_app(self):
        """Starts the same program again on the settings it saved."""
        self.app.start()

    def page(self, port):
        status, _, body = http_get(port, "/")
        return page_rows(body) if status == 200 else []

    def wait_for_page(self, port, condition, what, timeout=15):
        """Polls the status page until condition(rows) holds; returns those rows."""
        last = []

        def check():
            if not self.app.running():
                raise AssertionError(f"gradovik ended early:\n{self.app.printed()}")
            try:
                rows = self.page(port)
            except OSError:
                return None
            last[:] = [rows]
            return rows if condition(rows) else None
        try:
            return wait_until(check, timeout, what)
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the page last showed {last}") from None
