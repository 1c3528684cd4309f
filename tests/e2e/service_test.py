"""gradovikd, the monitor without a window, on a simulated bus: no display, no session bus,
its settings and log where its options say, a notify socket of the test's own in place of
the service manager, and the signals a service manager sends."""

import json
import os
import re
import resource
import signal
import socket
import subprocess
import threading
import time

from e2e_support import (FAMILY_DS18B20, PROGRAMS, ProgramTestCase, Rom, Simulator, free_tcp_port,
                         http_get, main, page_rows, seconds, settings_text, wait_until)
from program_test import ATTIC, BUS, CELLAR, HALL, LOG_LINE, NAMED

JOURNAL = re.compile(r"^(?:<([345])>)?(.*)$")
OWN = "gradovikd: "


class NotifySocket:
    """A datagram socket where the service manager's would be: every message, stamped with
    the time it came by a thread of its own."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.settimeout(0.05)
        self.messages = []  # (monotonic time, "NAME=value")
        self.lock = threading.Lock()
        self.open = True
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while self.open:
            try:
                data = self.socket.recv(4096)
            except socket.timeout:
                continue
            now = time.monotonic()
            with self.lock:
                self.messages += [(now, line) for line in data.decode("utf-8").split("\n") if line]

    def since(self, start, name):
        with self.lock:
            return [text for t, text in self.messages
                    if t >= start and text.startswith(name + "=")]

    def close(self):
        self.open = False
        self.reader.join()
        self.socket.close()


class Service:
    """gradovikd with its settings and log in folder, started from another folder."""

    def __init__(self, folder, notify_path=None):
        self.folder = folder
        self.ini_path = os.path.join(folder, "etc", "Gradovik.ini")
        self.log_path = os.path.join(folder, "state", "DS18B20_Gradovik.log")
        os.makedirs(os.path.dirname(self.ini_path), exist_ok=True)
        os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
        self.notify_path = notify_path
        self.process = None
        self.errors_path = os.path.join(folder, "gradovikd.err")

    def write_settings(self, text):
        with open(self.ini_path, "w", encoding="utf-8") as f:
            f.write(text)

    def start(self, args=None, preexec_fn=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/gradovik-test-bus"
        env.pop("NOTIFY_SOCKET", None)
        if self.notify_path:
            env["NOTIFY_SOCKET"] = self.notify_path
            env["WATCHDOG_USEC"] = "2000000"  # WatchdogSec=2: a ping every 500 ms
        if args is None:
            args = ["--config", self.ini_path, "--log", self.log_path]
        self.errors = open(self.errors_path, "wb")
        self.process = subprocess.Popen([PROGRAMS["gradovik"], *args], cwd="/", env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.errors, start_new_session=True,
                                        preexec_fn=preexec_fn)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def send(self, sig):
        os.kill(self.process.pid, sig)

    def stop(self, sig=signal.SIGTERM):
        if self.running():
            self.send(sig)
        try:
            return self.process.wait(timeout=seconds(5))
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.errors.close()

    def stderr_lines(self):
        with open(self.errors_path, encoding="utf-8") as f:
            return f.read().splitlines()

    def journal(self):
        """(priority, text) of each line; the priority is "" for a line without a prefix."""
        return [JOURNAL.match(line).group(1, 2) for line in self.stderr_lines()]

    def messages(self):
        """The program's own lines apart from those of its settings: its errors and the
        broker link's."""
        return [text for priority, text in self.journal() if text.startswith(OWN) and
                (priority in ("", "3") or text.startswith(OWN + "MQTT"))]

    def alerts(self):
        """(priority, text) of each episode line: they name no program."""
        return [(priority, text) for priority, text in self.journal()
                if priority and not text.startswith(OWN)]

    def alerts_of(self, rom):
        """The alert lines of one sensor: on a loaded machine another may have its own."""
        return [(priority, text) for priority, text in self.alerts() if rom.text in text]

    def log_lines(self):
        try:
            with open(self.log_path, encoding="utf-8-sig") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def metric(body, name, rom):
    m = re.search(rf'^{name}{{rom="{rom}",name="[^"]*",bus="\d+"}} (\S+)$', body, re.M)
    return float(m.group(1)) if m else None


class ServiceTestCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.service = None
        self.notify = NotifySocket(os.path.join(self.folder, "notify"))

    def tearDown(self):
        if self.sim is not None and self.sim.process.poll() is None:
            os.kill(self.sim.process.pid, signal.SIGCONT)
        if self.service is not None and self.service.running():
            self.service.stop(signal.SIGKILL)
        self.notify.close()
        super().tearDown()

    def start_service(self, sensors=NAMED, thermo=(1, -20, 30)):
        self.port = free_tcp_port()
        self.service = Service(self.folder, self.notify.path)
        self.service.write_settings(settings_text(self.sim.link, sensors, server_port=self.port,
                                                  thermo=thermo))
        self.service.start()

    def get(self, path):
        try:
            status, _, body = http_get(self.port, path)
        except OSError:
            return None
        return body if status == 200 else None

    def wait_for_page(self, condition, what, timeout=15):
        def check():
            if not self.service.running():
                raise AssertionError(f"gradovikd ended: {self.service.stderr_lines()}")
            body = self.get("/")
            rows = page_rows(body) if body is not None else []
            return rows if condition(rows) else None
        return wait_until(check, timeout, what)

    def wait_for_metric(self, name, rom, value, what, timeout=15):
        def check():
            body = self.get("/metrics")
            return body is not None and metric(body.decode("utf-8"), name, rom) == value
        wait_until(check, timeout, what)


class RunningServiceTest(ServiceTestCase):
    def test_serves_logs_follows_a_change_and_tells_the_service_manager(self):
        self.start_sim(BUS)
        started = time.monotonic()
        self.start_service(sensors=[])  # the file lists none: each is "Новый"
        rows = self.wait_for_page(
            lambda rows: len(rows) == 3 and all(v.endswith("°C") for _, v in rows),
            "the three sensors read")
        self.assertEqual({name for name, _ in rows}, {"Новый"})
        self.assertEqual(self.notify.since(started, "READY"), ["READY=1"])
        self.assertTrue(self.notify.since(started, "STATUS"), "the status text")
        self.assertIn("STATUS=Найдено 3 '1-Wire' устройства.", self.notify.since(started, "STATUS"))
        listed = {s["rom"]: s["name"] for s in json.loads(self.get("/sensors.json"))}
        self.assertEqual(listed[HALL.text], "Новый")
        self.wait_for_metric("gradovik_temperature_celsius", HALL.text, 23.5, "/metrics")

        self.sim.send(f"set {HALL.text} 30.25")
        self.wait_for_page(lambda rows: "30.2 °C" in [v for _, v in rows], "the change followed")
        logged = [LOG_LINE.match(line) for line in self.service.log_lines()]
        self.assertTrue(all(logged) and logged, self.service.log_lines()[:3])
        self.assertIn("30.2", [m.group(8) for m in logged if m.group(7) == HALL.text])

        # While the worker lives, four pings a watchdog period.
        window = time.monotonic()
        time.sleep(seconds(3))
        pings = self.notify.since(window, "WATCHDOG")
        self.assertGreaterEqual(len(pings), 4, "pings while the bus works")
        self.assertLessEqual(len(pings), 8 * seconds(1), "one every 500 ms")
        # On a healthy bus the status line keeps the count, never falls back to the port's.
        statuses = self.notify.since(started, "STATUS")
        self.assertEqual(statuses[-1], "STATUS=Найдено 3 '1-Wire' устройства.", statuses)
        self.assertNotIn("STATUS=Порт открыт", self.notify.since(window, "STATUS"))

        # Frozen, the simulator answers nothing, as an adapter gone away: the passes fail,
        # the worker goes on, and so do the pings (no restart by the service manager).
        os.kill(self.sim.process.pid, signal.SIGSTOP)
        time.sleep(seconds(1.5))
        frozen = time.monotonic()
        time.sleep(seconds(2.5))
        self.assertGreaterEqual(len(self.notify.since(frozen, "WATCHDOG")), 3,
                                "pings while the bus does not answer")
        os.kill(self.sim.process.pid, signal.SIGCONT)
        wait_until(lambda: any(text.startswith("Шина снова отвечает")
                               for _, text in self.service.alerts()), 20, "the bus back")

        stopping = time.monotonic()
        self.assertEqual(self.service.stop(signal.SIGTERM), 0)
        self.assertEqual(self.notify.since(stopping, "STOPPING"), ["STOPPING=1"])
        # The journal tells the freeze as it happened: the bus down, then back, a line each.
        self.assertEqual(self.service.messages(), [])
        alerts = self.service.alerts()
        self.assertIn(("4", "Шина не отвечает: Ошибка обмена данными"), alerts)
        self.assertEqual([a[0] for a in alerts if a[1].startswith("Шина снова отвечает")],
                         ["5"], alerts)
        self.assertEqual(len([a for a in alerts if a[1].startswith("Датчик на шине")]), 3, alerts)

    def test_sighup_takes_names_and_limits_and_keeps_the_episodes(self):
        self.start_sim(BUS)
        self.sim.send(f"set {HALL.text} 35")
        self.start_service(thermo=(1, -20, 30))
        self.wait_for_metric("gradovik_sensor_alert", HALL.text, 1.0, "the alert episode")
        alerts = self.service.alerts_of(HALL)
        self.assertEqual(alerts, [
            ("5", f"Датчик на шине: Гостиная; {HALL.text}"),
            ("4", f"Выход за пределы: Гостиная — 35.0 °C, допустимо от -20 до 30 °C; {HALL.text}")])

        renamed = [(HALL, "Котельная"), (CELLAR, "Погреб")]  # the attic dropped from the file
        self.service.write_settings(settings_text(self.sim.link, renamed, server_port=self.port,
                                                  thermo=(1, -20, 40)))
        self.service.send(signal.SIGHUP)
        rows = self.wait_for_page(lambda rows: rows and rows[0][0] == "Котельная",
                                  "the new name", timeout=5)
        self.assertEqual([name for name, _ in rows], ["Котельная", "Погреб", "Новый"])
        self.assertEqual(rows[0][1], "35.0 °C", "the reading kept across the reload")
        body = self.get("/metrics").decode("utf-8")
        self.assertEqual(metric(body, "gradovik_sensor_alert", HALL.text), 1.0,
                         "the episode goes on across the reload")
        self.assertIn('name="Котельная"', body)
        # The new limits: within them from the next pass, the episode over three passes on.
        def within_new_limits():
            hall = [s for s in json.loads(self.get("/sensors.json")) if s["rom"] == HALL.text]
            return hall[0]["withinLimits"] and hall[0]["name"] == "Котельная"
        wait_until(within_new_limits, 5, "the reading within the new limits")
        self.wait_for_metric("gradovik_sensor_alert", HALL.text, 0.0, "the episode's end")
        # The journal tells it at the pass that saw it, under the new name and limits.
        self.assertEqual(self.service.alerts_of(HALL)[2:], [
            ("5", f"Снова в пределах: Котельная — 35.0 °C, допустимо от -20 до 40 °C; "
                  f"{HALL.text}")])
        self.assertEqual(self.service.messages(), [])
        self.assertEqual(self.service.stop(), 0)

    def test_a_replacement_named_in_the_file_keeps_one_stored_series(self):
        # A boiler sensor that died two days ago, whose readings the log holds; the cellar's
        # new probe is on the bus, not yet in the file.
        dead = Rom(FAMILY_DS18B20, 0x0000DEAD0001)
        now = int(time.time())
        os.makedirs(os.path.dirname(Service(self.folder).log_path), exist_ok=True)
        with open(Service(self.folder).log_path, "w", encoding="utf-8") as f:
            f.write("\ufeff" + "".join(
                time.strftime("[%d/%m/%Y %H:%M:%S]", time.localtime(now - 2 * 86400 + 60 * m)) +
                f"  {dead.text}  —  {60 + m % 7}.0 °C\n" for m in range(120)))
        self.start_sim(BUS)
        listed = [(dead, "Котёл"), (HALL, "Гостиная"), (ATTIC, "Чердак")]
        self.start_service(sensors=listed)
        span = f"from={now - 3 * 86400}&to={now + 60}&points=500"

        def stored(rom, older=False):
            """The points with readings; older: only those of the log's day."""
            body = self.get(f"/history.json?rom={rom.text}&{span}")
            if body is None:
                return None
            return [p for p in json.loads(body)["points"]
                    if p["mean"] is not None and (not older or p["t"] < now - 86400)]
        before = wait_until(lambda: stored(dead), 30, "the log imported into the store")
        # The new probe is read from the start, so its own recent minutes may be stored
        # already; what must not be there yet is anything of the log's day.
        self.assertEqual(stored(CELLAR, older=True), [])
        self.wait_for_page(lambda rows: rows and rows[0] == ("Котёл", "Не найден"),
                           "the first pass, which finds the boiler's sensor gone")

        text = settings_text(self.sim.link, [(CELLAR, "Котёл"), (HALL, "Гостиная"),
                                             (ATTIC, "Чердак")], server_port=self.port,
                             thermo=(1, -20, 30))
        text = text.replace("Name_1 = Котёл\n", f"Name_1 = Котёл\nReplaces_1 = {dead.settings_id}\n")
        self.service.write_settings(text)
        self.service.send(signal.SIGHUP)
        after = wait_until(lambda: stored(CELLAR, older=True), 10,
                           "the boiler's history under the new probe")
        self.assertEqual(after, before)
        self.assertEqual(stored(dead), [])
        sensors = json.loads(self.get("/sensors.json"))
        self.assertEqual([(s["rom"], s["name"]) for s in sensors],
                         [(CELLAR.text, "Котёл"), (HALL.text, "Гостиная"), (ATTIC.text, "Чердак")])
        # A second SIGHUP, and a start, with the key still there move nothing twice; the
        # series is in the file, not only in memory.
        self.service.send(signal.SIGHUP)
        time.sleep(seconds(0.5))
        self.assertEqual(stored(CELLAR, older=True), before)
        self.assertEqual(self.service.messages(), [])
        self.assertEqual(self.service.stop(), 0)
        self.service.start()
        self.assertEqual(wait_until(lambda: stored(CELLAR, older=True), 15, "the restart"),
                         before)
        self.assertEqual(stored(dead), [])
        self.assertEqual(self.service.stop(), 0)

    def test_settings_it_does_not_take_are_told_at_start_and_at_sighup(self):
        self.start_sim(BUS)
        self.port = free_tcp_port()
        self.service = Service(self.folder, self.notify.path)
        text = settings_text(self.sim.link, NAMED, server_port=self.port)
        self.service.write_settings(text.replace("Interval = 1", "Interval = -1")
                                    + "[General]\nLog = 1\n")
        self.service.start()
        self.wait_for_page(lambda rows: len(rows) == 3, "the sensors read")
        path = self.service.ini_path
        self.assertEqual(self.setting_lines(), [
            ("4", f"{path}:3: Interval = «-1»: нужно целое число от 1 до 65530; взято 1"),
            ("4", f"{path}:22: [General]: неизвестная группа; её ключи не прочитаны")])

        # A reload that keeps the start groups says what it applied; one that changes them
        # says they wait for a restart.
        self.service.write_settings(text)
        self.service.send(signal.SIGHUP)
        applied = ("5", "настройки прочитаны снова: порт, шины, интервал, пределы, "
                        "термоконтроль, лог и датчики применены")
        wait_until(lambda: len(self.setting_lines()) == 3, 5, "the reload's line")
        self.assertEqual(self.setting_lines()[2], applied)
        self.service.write_settings(text.replace(f"Port = {self.port}", "Port = 1")
                                    + "[MQTT]\nEnable = 0\n")
        self.service.send(signal.SIGHUP)
        wait_until(lambda: len(self.setting_lines()) == 4, 5, "the second reload's line")
        self.assertEqual(self.setting_lines()[3], (
            "5", applied[1] + "; [Server] и [MQTT] изменены и вступят в силу после "
                              "перезапуска службы"))
        self.assertIsNotNone(self.get("/"), "the server stays on its port")
        self.assertEqual(self.service.messages(), [])
        self.assertEqual(self.service.stop(), 0)

    def setting_lines(self):
        """The service's own prefixed lines (not the alerts, which name a sensor)."""
        return [(priority, text[len(OWN):]) for priority, text in self.service.journal()
                if priority in ("4", "5") and text.startswith(OWN) and
                not text.startswith(OWN + "MQTT")]

    def test_a_file_it_cannot_read_at_sighup_changes_nothing(self):
        self.start_sim(BUS)
        self.start_service()
        self.wait_for_page(lambda rows: [n for n, _ in rows] == [n for _, n in NAMED],
                           "the named sensors")
        os.remove(self.service.ini_path)
        os.mkfifo(self.service.ini_path)  # no regular file: never read, and never waited on
        self.service.send(signal.SIGHUP)
        wait_until(lambda: self.service.messages(), 5, "the message")
        self.assertEqual(len(self.service.messages()), 1)
        self.assertIn(self.service.ini_path, self.service.messages()[0])
        self.sim.send(f"set {HALL.text} 28")
        rows = self.wait_for_page(lambda rows: ("Гостиная", "28.0 °C") in rows, "still measuring")
        self.assertEqual([n for n, _ in rows], [n for _, n in NAMED])
        self.assertEqual(self.service.stop(), 0)


class SecretFileTest(ServiceTestCase):
    def test_a_password_file_that_is_no_small_file_leaves_mqtt_off_and_the_rest_runs(self):
        self.start_sim(BUS)
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        folder = os.path.join(self.folder, "folder")
        os.mkdir(folder)
        huge = os.path.join(self.folder, "huge")
        with open(huge, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        for path, cause in [(fifo, "это канал (FIFO), а не файл"),
                            (folder, "это папка, а не файл"),
                            ("/dev/zero", "это устройство, а не файл"),
                            (huge, "больше 4 КиБ")]:
            with self.subTest(path=path):
                started = time.monotonic()
                self.port = free_tcp_port()
                self.service = Service(self.folder, self.notify.path)
                self.service.write_settings(
                    settings_text(self.sim.link, NAMED, server_port=self.port) +
                    f"[MQTT]\nEnable = 1\nHost = 127.0.0.1\nPort = {free_tcp_port()}\n"
                    f"User = gradovik\nPasswordFile = {path}\n")
                self.service.start()
                wait_until(lambda: self.notify.since(started, "READY"), 15, "READY")
                told = f"gradovikd: MQTT выключен: PasswordFile: файл «{path}» не читается: {cause}"
                wait_until(lambda: told in self.service.messages(), 15, told)
                self.wait_for_page(lambda rows: len(rows) == 3, "the page")
                stopping = time.monotonic()
                self.assertEqual(self.service.stop(), 0)
                self.assertLess(time.monotonic() - stopping, seconds(1))


class LogLimitTest(ServiceTestCase):
    def test_a_log_at_the_file_size_limit_loses_whole_lines_counted_and_told_once(self):
        self.start_sim(BUS)
        self.port = free_tcp_port()
        self.service = Service(self.folder, self.notify.path)
        self.service.write_settings(settings_text(self.sim.link, NAMED, server_port=self.port))
        # A log near the limit, its last line left without its line feed by an earlier crash.
        earlier = "[01/01/2027 10:00:00]  " + HALL.text + "  —  21.5 °C"
        with open(self.service.log_path, "w", encoding="utf-8") as f:
            f.write("\ufeff" + (earlier + "\n") * 300 + earlier)
        limit = os.path.getsize(self.service.log_path) + 400  # a few lines more
        self.service.start(preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY)))

        def failures():
            body = self.get("/metrics")
            if body is None:
                return None
            m = re.search(r"^gradovik_log_write_failures_total (\S+)$", body.decode("utf-8"), re.M)
            return m and float(m.group(1)) >= 3
        wait_until(failures, 15, "lines counted as lost")
        self.assertTrue(self.service.running(), "killed at the size limit")
        told = [line for line in self.service.messages() if "Лог-файл" in line]
        self.assertEqual(told, [f"gradovikd: Лог-файл {self.service.log_path} не записывается: "
                                "File too large"])
        with open(self.service.log_path, "rb") as f:
            data = f.read()
        self.assertLessEqual(len(data), limit)
        self.assertTrue(data.endswith(b"\n"))
        lines = data.decode("utf-8-sig").splitlines()
        self.assertGreater(len(lines), 301, "the lines before the limit")
        self.assertTrue(all(LOG_LINE.match(line) for line in lines), lines[-3:])
        self.assertEqual(self.service.stop(), 0)



class BusesTest(ServiceTestCase):
    def bus_sim(self, name, rom, temperature, options=()):
        """A simulator of one thermometer in a folder of its own, ended by the test."""
        folder = os.path.join(self.folder, name)
        os.makedirs(folder)
        sim = Simulator(folder, f"ds18b20 serial={rom.serial:012X} temp={temperature} "
                                "conversion=fast\n", options)
        self.addCleanup(sim.stop)
        return sim

    def readings(self):
        """{rom: (temperature, bus)} of /sensors.json, the sensors read and found."""
        body = self.get("/sensors.json")
        return {s["rom"]: (s["temperature"], s["bus"]) for s in json.loads(body or b"[]")
                if s["temperature"] is not None}

    def test_buses_of_the_file_and_a_sighup_that_adds_one_and_removes_one(self):
        passive_rom, chip_rom, kernel_rom = Rom(0x28, 0x11), Rom(0x28, 0x21), Rom(0x28, 0x31)
        passive = self.bus_sim("passive", passive_rom, 21.5)
        chip = self.bus_sim("chip", chip_rom, 8.25, ["--ds2480b"])
        w1 = os.path.join(self.folder, "w1")
        self.bus_sim("kernel", kernel_rom, -3.25, ["--w1", w1])
        self.port = free_tcp_port()
        self.service = Service(self.folder, self.notify.path)
        # No port of its own: the buses are the group's alone.
        text = settings_text("", server_port=self.port)
        group = ("[Buses]\nCount = 2\nKind_1 = serial\nAddress_1 = {}\nName_1 = Кухня\n"
                 "Kind_2 = ds2480b\nAddress_2 = {}\nName_2 = Подвал\n")
        self.service.write_settings(text + group.format(passive.link, chip.link))
        self.service.start()
        wait_until(lambda: {passive_rom.text, chip_rom.text} <= self.readings().keys(), 15,
                   "both buses read")
        first = self.readings()
        self.assertEqual(first[passive_rom.text][0], 21.5)
        self.assertEqual(first[chip_rom.text][0], 8.25)
        chip_bus = first[chip_rom.text][1]
        self.assertNotEqual(first[passive_rom.text][1], chip_bus)

        # The passive bus goes, the kernel's comes; the DS2480B's stays, now second.
        self.service.write_settings(
            text + "[Buses]\nCount = 2\nKind_1 = w1\nAddress_1 = " + w1 + "\nName_1 = Улица\n"
            "Kind_2 = ds2480b\nAddress_2 = " + chip.link + "\nName_2 = Подвал\n")
        self.service.send(signal.SIGHUP)
        seen = []

        def kernel_read():
            readings = self.readings()
            seen.append(readings.get(chip_rom.text))
            return kernel_rom.text in readings and passive_rom.text not in readings
        wait_until(kernel_read, 15, "the kernel's bus read and the passive one gone")
        self.assertEqual(set(seen), {(8.25, chip_bus)},
                         "the bus that stayed read on under its number at every look")
        self.assertEqual(self.readings()[kernel_rom.text][0], -3.25)
        lines = [t for p, t in self.service.journal() if t.startswith(OWN + "настройки")]
        self.assertEqual(lines, [
            OWN + "настройки прочитаны снова: порт, шины, интервал, пределы, термоконтроль, лог "
                  f"и датчики применены; убрана шина «Кухня», добавлена шина «Улица»"])
        listed = {s["rom"]: s["status"] for s in json.loads(self.get("/sensors.json"))}
        self.assertEqual(listed[passive_rom.text], "Не найден", "its sensor stays listed")
        self.assertEqual(self.service.messages(), [])
        self.assertEqual(self.service.stop(), 0)
    def test_list_sensors_looks_at_every_bus_of_the_file(self):
        passive_rom, chip_rom = Rom(0x28, 0x12), Rom(0x28, 0x22)
        passive = self.bus_sim("passive", passive_rom, 21.5)
        chip = self.bus_sim("chip", chip_rom, 8.25, ["--ds2480b"])
        path = os.path.join(self.folder, "list.ini")
        chip_bus = f"Kind_1 = ds2480b\nAddress_1 = {chip.link}\n"
        gone = os.path.join(self.folder, "no-such-port")
        cases = [  # [Buses], status, what standard error has
            ("Count = 1\n" + chip_bus, 0, ""),
            (f"Count = 2\n{chip_bus}Kind_2 = serial\nAddress_2 = {gone}\n", 1, gone),
        ]
        for group, status, errors in cases:
            with open(path, "w", encoding="utf-8") as f:
                f.write(settings_text(passive.link) + "[Buses]\n" + group)
            result = subprocess.run([PROGRAMS["gradovik"], "--list-sensors", "--config", path],
                                    capture_output=True, text=True, timeout=seconds(60))
            self.assertEqual(result.returncode, status, result.stderr)
            self.assertIn(errors, result.stderr)
            if not errors:
                self.assertEqual(result.stderr, "")
            self.assertEqual(sorted(result.stdout.splitlines()), sorted([
                f"{passive_rom.text}\t{passive_rom.settings_id}\tDS18B20\t3 вывода\t21.5 °C",
                f"{chip_rom.text}\t{chip_rom.settings_id}\tDS18B20\t3 вывода\t8.2 °C"]),
                "every bus that opens is listed")

    def test_several_buses_in_the_status_and_a_bus_that_goes_and_comes_back_in_the_journal(self):
        passive_rom, chip_rom = Rom(0x28, 0x11), Rom(0x28, 0x21)
        passive = self.bus_sim("passive", passive_rom, 21.5)
        chip = self.bus_sim("chip", chip_rom, 8.25, ["--ds2480b"])
        self.port = free_tcp_port()
        self.service = Service(self.folder, self.notify.path)
        group = ("[Buses]\nCount = 1\nKind_1 = ds2480b\nAddress_1 = {}\nName_1 = Подвал\n")
        self.service.write_settings(settings_text(passive.link, server_port=self.port) +
                                    group.format(chip.link))
        started = time.monotonic()
        self.service.start()
        wait_until(lambda: {passive_rom.text, chip_rom.text} <= self.readings().keys(), 15,
                   "both buses read")
        wait_until(lambda: "STATUS=Шины: 2, датчиков 2" in self.notify.since(started, "STATUS"),
                   10, "the sum of the buses as the status")

        # The DS2480B pulled out: its line in the journal, the sum counts its sensor.
        pulled = time.monotonic()
        self.assertTrue(chip.send("unplug").startswith("ok"))
        gone = "Шина 2 «Подвал»: Адаптер на порту '{}' отключён".format(chip.link)

        def told(priority, text):
            return (priority, OWN + text) in self.service.journal()
        wait_until(lambda: told("4", gone), 15, "the bus's line in the journal")
        wait_until(lambda: "STATUS=Шины: 2, датчиков 2, с ошибками 1" in
                   self.notify.since(pulled, "STATUS"), 10, "its sensor counted in the sum")
        self.assertEqual(self.readings()[passive_rom.text][0], 21.5, "the other bus reads on")

        self.assertTrue(chip.send("plug").startswith("ok"))
        back = "Шина 2 «Подвал»: Найдено 1 '1-Wire' устройство."
        wait_until(lambda: told("5", back), 15, "the bus reading again in the journal")
        lines = [t for _, t in self.service.journal() if t.startswith(OWN + "Шина")]
        self.assertEqual(lines, [OWN + gone, OWN + back], "one line each way, not one a retry")
        self.assertEqual(self.service.stop(), 0)

class CommandLineTest(ServiceTestCase):
    def run_service(self, args):
        self.service = Service(self.folder)
        self.service.start(args)
        return self.service.stop(sig=0)

    def test_bad_options_give_status_2_and_one_line_naming_the_option(self):
        for args, named in [(["--verbose"], "--verbose"), (["--config"], "--config"),
                            (["--config", "a", "--log"], "--log"), (["stray"], "stray"),
                            (["--help=yes"], "--help"), (["--config="], "--config")]:
            with self.subTest(args=args):
                self.assertEqual(self.run_service(args), 2)
                lines = self.service.stderr_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(named, lines[0])

    def test_help_version_and_a_settings_file_it_cannot_read(self):
        version = subprocess.run([PROGRAMS["gradovik"], "--version"], capture_output=True,
                                 text=True, timeout=seconds(10))
        self.assertEqual((version.returncode, version.stderr), (0, ""))
        self.assertRegex(version.stdout, r"^gradovikd \d+\.\d+\n$")
        usage = subprocess.run([PROGRAMS["gradovik"], "--help"], capture_output=True, text=True,
                               timeout=seconds(10))
        self.assertEqual(usage.returncode, 0)
        for option in ("--config", "--log", "--help", "--version"):
            self.assertIn(option, usage.stdout)

        unreadable = os.path.join(self.folder, "unreadable.ini")
        os.mkfifo(unreadable)
        self.assertEqual(self.run_service(["--config", unreadable]), 1)
        lines = self.service.stderr_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(unreadable, lines[0])

    def test_check_config_prints_the_settings_in_force_and_every_warning(self):
        path = os.path.join(self.folder, "check.ini")
        def check(text):
            if text is not None:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            result = subprocess.run([PROGRAMS["gradovik"], "--check-config", path],
                                    capture_output=True, text=True, timeout=seconds(10))
            return result.returncode, result.stdout, result.stderr

        good = settings_text("/dev/ttyUSB0", NAMED, server_port=8080)
        status, out, err = check(good)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, good.lstrip("\ufeff").lstrip("\n").replace("Invert = 0\n",
                                                                          "Invert = 0\nNotify = 1\n"))

        status, out, err = check("Interval = 70000\nThermoControl = yes\n[Server]\nPort = 99999\n"
                                 "[MQTT]\nEnable = 1\nTopic = a/#\n[Genral]\nX = 1\n")
        self.assertEqual((status, err), (1, ""))
        self.assertIn("Interval = 1\nThermoControl = 0\n", out, "the values in force")
        self.assertIn("[Server]\nEnable = 0\nPort = 80\n", out)
        warnings = [line for line in out.splitlines() if line.startswith(path)]
        self.assertEqual(warnings, [
            f"{path}:1: Interval = «70000»: нужно целое число от 1 до 65530; взято 1",
            f"{path}:2: ThermoControl = «yes»: нужно 0 или 1; взято 0",
            f"{path}:4: [Server] Port = «99999»: нужно целое число от 1 до 65535; взято 80",
            f"{path}:8: [Genral]: неизвестная группа; её ключи не прочитаны",
            f"{path}: [MQTT] Topic = «a/#»: тема не может быть пустой, начинаться или кончаться "
            "на «/» и содержать «+» или «#»; MQTT не включится"])
        os.remove(path)
        self.assertEqual(check(None)[:2], (1, f"{path}: файла нет\n"))

        # The example the package ships holds nothing the program would not take.
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "packaging", "Gradovik.ini.example")
        with open(example, encoding="utf-8") as f:
            self.assertEqual(check(f.read())[:1], (0,))

    def test_a_missing_settings_file_is_made_when_named_and_an_error_when_not(self):
        self.start_sim(BUS)
        self.service = Service(self.folder)
        self.service.start(["--config", self.service.ini_path, "--log", self.service.log_path])
        wait_until(lambda: os.path.exists(self.service.ini_path), 10, "the file made")
        self.assertEqual(self.service.stop(), 0)
        with open(self.service.ini_path, encoding="utf-8-sig") as f:
            self.assertIn("Interval = 1\nThermoControl = 0\n", f.read())
        # Its own lines; the journal may also tell that no port is open yet.
        self.assertEqual([line for line in self.service.stderr_lines() if OWN in line], [
            f"<5>gradovikd: файла настроек {self.service.ini_path} не было: он создан с "
            "настройками по умолчанию"])
        if os.path.exists("/etc/gradovik/Gradovik.ini"):
            return  # this machine's own service file: the start without --config would run
        self.assertEqual(self.run_service(["--log", self.service.log_path]), 1)
        self.assertEqual(self.service.stderr_lines(), [
            "<3>gradovikd: файла настроек /etc/gradovik/Gradovik.ini нет: напишите его (пример: "
            "/usr/share/doc/gradovikd/examples/Gradovik.ini) или назовите другой параметром "
            "--config"])

    def test_list_sensors_prints_every_device_with_its_id_and_reading(self):
        self.start_sim(BUS)
        path = os.path.join(self.folder, "list.ini")
        with open(path, "w", encoding="utf-8") as f:  # one listed, two not: all three told
            f.write(settings_text(self.sim.link, [(CELLAR, "Погреб")], server_port=free_tcp_port()))
        result = subprocess.run([PROGRAMS["gradovik"], "--list-sensors", "--config", path],
                                capture_output=True, text=True, timeout=seconds(30))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(sorted(result.stdout.splitlines()), sorted([
            f"{HALL.text}\t{HALL.settings_id}\tDS18B20\t3 вывода\t23.5 °C",
            f"{CELLAR.text}\t{CELLAR.settings_id}\tDS18B20\t2 вывода ('паразитное' питание)"
            "\t-10.1 °C",
            f"{ATTIC.text}\t{ATTIC.settings_id}\tDS1820 / DS18S20\t3 вывода\t21.5 °C"]))
        self.assertEqual(os.listdir(self.folder).count("DS18B20_Gradovik.log"), 0,
                         "nothing logged")

        with open(path, "w", encoding="utf-8") as f:
            f.write(settings_text(os.path.join(self.folder, "no-such-port"), []))
        result = subprocess.run([PROGRAMS["gradovik"], "--list-sensors", "--config", path],
                                capture_output=True, text=True, timeout=seconds(30))
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn("no-such-port", result.stderr)

    def test_a_web_port_in_use_is_one_line_and_the_rest_runs_on(self):
        self.start_sim(BUS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            self.port = taken.getsockname()[1]
            self.service = Service(self.folder)
            self.service.write_settings(settings_text(self.sim.link, NAMED,
                                                      server_port=self.port, thermo=(0, 0, 30)))
            self.service.start()
            wait_until(lambda: len(self.service.log_lines()) >= 3, 15, "log lines")
            self.assertTrue(self.service.running())
        self.assertEqual(self.service.messages(),
                         [f"gradovikd: Не удалось запустить сервер ({self.port} порт)"])
        self.assertEqual(self.service.stop(), 0)


if __name__ == "__main__":
    main()
