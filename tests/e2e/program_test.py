"""The gradovik program on a simulated bus, seen from outside: the status page and the
icon over HTTP, the log file, the settings file across restarts and signals, and the
bus faults a user can run into."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

from e2e_support import (BOM, FAMILY_DS18B20, FAMILY_DS18S20, ProgramTestCase, Rom,
                         VirtualDisplay, free_tcp_port, http_get, main, saved_sensors,
                         settings_text, wait_until)

HALL = Rom(FAMILY_DS18B20, 0x000005C4B3A2)
CELLAR = Rom(FAMILY_DS18B20, 0x0000071A2B3C)
ATTIC = Rom(FAMILY_DS18S20, 0x000802D4E5F6)

# A DS18B20 on external power, one on parasite power and a DS18S20.
BUS = (f"ds18b20 serial={HALL.serial:012X} temp=23.5 power=external\n"
       f"ds18b20 serial={CELLAR.serial:012X} temp=-10.125 power=parasite\n"
       f"ds18s20 serial={ATTIC.serial:012X} temp=21.5 power=external\n")
NAMED = [(HALL, "Гостиная"), (CELLAR, "Погреб"), (ATTIC, "Чердак")]
FIRST_READINGS = [("Гостиная", "23.5 °C"), ("Погреб", "-10.1 °C"), ("Чердак", "21.5 °C")]

LOG_LINE = re.compile(r"^\[(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\]  "
                      r"([0-9A-F]{2}-[0-9A-F]{12}-[0-9A-F]{2})  —  (-?\d+\.\d) °C$")

# From a change on the bus to the page: the rest of the pass under way, one interval,
# one conversion and the page rebuild, with room for a loaded machine.
ONE_INTERVAL = 6


class MonitoredBusTest(ProgramTestCase):
    """The three named sensors of NAMED on the bus, gradovik logging and serving."""

    def start_monitoring(self, args=(), timeout=15, start=None, **settings):
        self.start_sim(BUS)
        self.port = free_tcp_port()
        self.start_app(settings_text(self.sim.link, NAMED, server_port=self.port, **settings),
                       args, **(start or {}))
        self.wait_for_page(self.port, lambda rows: rows == FIRST_READINGS,
                           "the first readings on the status page", timeout)

    def wait_for_value(self, name, predicate, what, timeout=ONE_INTERVAL):
        rows = self.wait_for_page(
            self.port, lambda rows: any(n == name and predicate(v) for n, v in rows), what,
            timeout)
        return dict(rows)


class ReadingsTest(MonitoredBusTest):
    def test_page_shows_readings_and_follows_a_change(self):
        self.start_monitoring()
        self.sim.send(f"set {HALL.text} 30.25")
        started = time.monotonic()
        rows = self.wait_for_value("Гостиная", lambda v: v == "30.2 °C",
                                   "the changed temperature (ties go to the even tenth)")
        print(f"change shown after {time.monotonic() - started:.2f} s")
        self.assertEqual(rows["Погреб"], "-10.1 °C")

    def test_page_and_icon_answers(self):
        self.start_monitoring()
        status, headers, body = http_get(self.port, "/index.html")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html")
        self.assertEqual(int(headers["Content-Length"]), len(body))
        text = body.decode("utf-8")
        self.assertTrue(text.startswith("<html>\r\n<head>\r\n"), text[:40])
        self.assertIn('<meta http-equiv="Refresh" content="2"/>', text)
        self.assertIn("Датчик</td>", text)
        self.assertIn("Температура</td>", text)
        self.assertTrue(text.endswith("</html>"))

        status, headers, icon = http_get(self.port, "/FAVICON.ICO")
        self.assertEqual((status, headers["Content-Type"], len(icon)), (200, "image/x-icon", 766))
        self.assertEqual(icon[:6], bytes([0, 0, 1, 0, 1, 0]))  # ICO header, one image
        self.assertEqual(icon[6:8], bytes([32, 32]))

        status, headers, body = http_get(self.port, "/index.html?x=1")
        self.assertEqual((status, headers["Content-Length"], body), (404, "0", b""))

    def test_log_has_one_line_per_reading(self):
        self.start_monitoring(log=1)
        self.sim.send(f"set {ATTIC.text} -0.5")
        self.wait_for_value("Чердак", lambda v: v == "-0.5 °C", "the DS18S20's new value")
        # Let a few more passes go by, then stop, so that the file is complete.
        wait_until(lambda: self.app.log_lines().count(b"\n") >= 12, 15, "four passes logged")
        self.assertEqual(self.app.stop(), 0)

        data = self.app.log_lines()
        self.assertTrue(data.startswith(BOM), data[:8])
        self.assertEqual(data.count(BOM), 1)
        self.assertNotIn(b"\r", data)
        lines = data[len(BOM):].decode("utf-8").split("\n")
        self.assertEqual(lines.pop(), "", "every line ends with LF")
        readings = {rom.text: [] for rom, _ in NAMED}
        for line in lines:
            match = LOG_LINE.match(line)
            self.assertIsNotNone(match, repr(line))
            day, month, year, hour, minute, second = map(int, match.groups()[:6])
            stamp = time.mktime((year, month, day, hour, minute, second, 0, 0, -1))
            self.assertLess(abs(time.time() - stamp), 600, line)
            readings[match.group(7)].append(match.group(8) + " °C")
        counts = [len(values) for values in readings.values()]
        self.assertLessEqual(max(counts) - min(counts), 1, readings)
        self.assertEqual(readings[HALL.text][0], "23.5 °C")
        self.assertEqual(readings[CELLAR.text][0], "-10.1 °C")
        self.assertEqual(readings[ATTIC.text][0], "21.5 °C")
        self.assertEqual(readings[ATTIC.text][-1], "-0.5 °C")


class PersistenceTest(ProgramTestCase):
    def test_found_sensors_are_saved_and_names_and_order_survive_restarts(self):
        self.start_sim(BUS)
        port = free_tcp_port()
        # A first start knows no sensors: the worker finds them by a search.
        self.start_app(settings_text(self.sim.link, (), server_port=port))
        rows = self.wait_for_page(port, lambda rows: len(rows) == 3 and all(
            v.endswith("°C") for _, v in rows), "three new sensors found", timeout=20)
        self.assertEqual({name for name, _ in rows}, {"Новый"})
        self.assertEqual(sorted(v for _, v in rows), ["-10.1 °C", "21.5 °C", "23.5 °C"])
        self.assertEqual(self.app.stop(signal.SIGTERM), 0)

        saved = self.app.settings().decode("utf-8")
        self.assertTrue(saved.startswith("\ufeff\nPort = " + self.sim.link + "\nInterval = 1\n"),
                        saved[:80])
        self.assertIn(f"[Server]\nEnable = 1\nPort = {port}\nIPv6 = 0\n", saved)
        self.assertEqual(sorted(saved_sensors(saved)),
                         sorted((rom.settings_id, "Новый") for rom, _ in NAMED))

        # The user names the sensors and puts them in an order of their own.
        order = [(ATTIC, "Чердак"), (HALL, "Гостиная"), (CELLAR, "Погреб")]
        self.app.write_settings(self.reorder(saved, order))

        self.restart_app()
        self.wait_for_page(port, lambda rows: rows == [("Чердак", "21.5 °C"),
                                                       ("Гостиная", "23.5 °C"),
                                                       ("Погреб", "-10.1 °C")],
                           "the named sensors in the user's order")
        self.assertEqual(self.app.stop(signal.SIGINT), 0)
        self.assertEqual(saved_sensors(self.app.settings().decode("utf-8")),
                         [(rom.settings_id, name) for rom, name in order])

    @staticmethod
    def reorder(ini_text, order):
        """The [Sensors] group rewritten with the pairs in the given order."""
        pairs = "".join(f"ID_{n} = {rom.settings_id}\nName_{n} = {name}\n"
                        for n, (rom, name) in enumerate(order, start=1))
        return re.sub(r"\[Sensors\]\n.*?(?=\[Server\])",
                      f"[Sensors]\nCount = {len(order)}\n{pairs}", ini_text, flags=re.S)


class FaultTest(MonitoredBusTest):
    """Each fault shows its text on the page and the readings come back when it ends."""

    def assert_recovers(self):
        self.wait_for_page(self.port, lambda rows: rows == FIRST_READINGS,
                           "the readings back after the fault", timeout=20)

    def wait_for_all(self, text, timeout=ONE_INTERVAL):
        self.wait_for_page(self.port, lambda rows: len(rows) == 3 and all(
            v == text for _, v in rows), f"every sensor showing {text!r}", timeout)

    def test_unplugged_adapter(self):
        self.start_monitoring()
        self.sim.send("fault no-echo")
        self.wait_for_all("Ошибка обмена данными")
        # Ten failed passes bring a search, which finds nothing on a dead line.
        self.wait_for_all("Не найден", timeout=15)
        self.sim.send("fault none")
        self.assert_recovers()

    def test_no_presence_pulse(self):
        self.start_monitoring()
        for rom, _ in NAMED:
            self.sim.send(f"absent {rom.text} on")
        self.wait_for_all("Нет ответа от '1-Wire' устройств")
        for rom, _ in NAMED:
            self.sim.send(f"absent {rom.text} off")
        self.assert_recovers()

    def test_damaged_scratchpad_crc(self):
        self.start_monitoring()
        self.sim.send(f"crc {CELLAR.text} on")
        rows = self.wait_for_value("Погреб", lambda v: v == "Ошибка CRC", "the CRC error")
        self.assertEqual((rows["Гостиная"], rows["Чердак"]), ("23.5 °C", "21.5 °C"))
        self.sim.send(f"crc {CELLAR.text} off")
        self.assert_recovers()

    def test_sensor_removed_and_brought_back(self):
        self.start_monitoring()
        self.sim.send(f"remove {HALL.text}")
        # The others still answer the reset, so the missing one reads all ones: no answer,
        # until a search has been over the bus without it (the one at start-up may be).
        rows = self.wait_for_value("Гостиная", lambda v: v in ("Нет ответа", "Не найден"),
                                   "the removed sensor's all-ones read")
        self.assertEqual(rows["Погреб"], "-10.1 °C")
        self.sim.send(f"add ds18b20 serial={HALL.serial:012X} temp=23.5 power=external")
        self.assert_recovers()

    def test_no_false_number_from_a_shorted_bus_an_absent_or_a_power_cycled_sensor(self):
        self.start_monitoring(log=1)
        # A bus held low reads nine zero bytes, whose CRC-8 matches.
        self.sim.send("fault shorted")
        self.wait_for_all("Ошибка обмена данными")
        self.sim.send("fault none")
        self.assert_recovers()
        # An absent sensor, the others answering the reset, reads all ones (-0.1 °C).
        self.sim.send(f"absent {HALL.text} on")
        rows = self.wait_for_value("Гостиная", lambda v: v == "Нет ответа", "the all-ones read")
        self.assertEqual(rows["Погреб"], "-10.1 °C")
        self.sim.send(f"absent {HALL.text} off")
        self.assert_recovers()

        # Power lost and regained again and again, so that every read of the sensor comes
        # after a power-up and before its next conversion: the power-on 85.0 °C.
        def power_on_shown():
            self.sim.send(f"power-cycle {CELLAR.text}")
            return dict(self.page(self.port)).get("Погреб") == "Нет данных"
        wait_until(power_on_shown, 10, "the power-on scratchpad refused", step=0.1)
        self.assert_recovers()
        self.assertEqual(self.app.stop(), 0)

        # Every logged reading is one of the true ones; none is 0.0, -0.1 or 85.0.
        true_readings = {rom.text: reading
                         for (rom, _), (_, reading) in zip(NAMED, FIRST_READINGS)}
        lines = self.app.log_lines()[len(BOM):].decode("utf-8").splitlines()
        self.assertTrue(lines)
        for line in lines:
            match = LOG_LINE.match(line)
            self.assertIsNotNone(match, repr(line))
            self.assertEqual(match.group(8) + " °C", true_readings[match.group(7)], line)


class HostileSurroundingsTest(MonitoredBusTest):
    """What lies around the program cannot stop its readings."""

    def test_fifo_in_place_of_the_log_does_not_stop_the_readings(self):
        fifo = os.path.join(self.folder, "DS18B20_Gradovik.log")
        os.mkfifo(fifo)
        # Held open and full, as by a reader that stopped reading: a write to it would block.
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, held)
        filled = 0
        try:
            while True:
                filled += os.write(held, b"f" * 4096)
        except BlockingIOError:
            pass
        self.start_monitoring(log=1)
        self.sim.send(f"set {HALL.text} 30.25")
        self.wait_for_value("Гостиная", lambda v: v == "30.2 °C", "the changed temperature")
        self.assertEqual(self.app.stop(), 0)
        self.assertEqual(len(drain(held)), filled, "the program wrote into the FIFO")

    def test_log_that_is_no_regular_file_at_start(self):
        # Read back at start to seed the history: a FIFO without a writer would hold a
        # blocking open for good, a device would give endless bytes or none.
        cases = {"FIFO without a writer": os.mkfifo,
                 "link to /dev/zero": lambda log: os.symlink("/dev/zero", log),
                 "link to a device": lambda log: os.symlink("/dev/null", log)}
        base = self.folder
        for name, arrange in cases.items():
            with self.subTest(name):
                self.folder = tempfile.mkdtemp(dir=base)  # a program and a bus of its own
                arrange(os.path.join(self.folder, "DS18B20_Gradovik.log"))
                self.start_monitoring(log=1, timeout=5)
                self.assertEqual(self.app.stop(timeout=1), 0)
                self.sim.stop()
        self.folder = base

    def test_session_bus_that_does_not_answer(self):
        # Without a display and on a real one, where Qt's own first uses of the bus (the
        # global menu, the accessibility bridge) would wait for it for ever: the page is
        # served and a SIGTERM ends the program.
        cases = {"a dbus-daemon stopped with SIGSTOP": frozen_dbus_daemon,
                 "a socket that accepts and never answers": silent_socket}
        display = VirtualDisplay()
        self.addCleanup(display.stop)
        base = self.folder
        for name, arrange in cases.items():
            for shown_on in (None, display.name):
                with self.subTest(name, display=shown_on):
                    self.folder = tempfile.mkdtemp(dir=base)
                    address = arrange(self.folder, self)
                    self.start_monitoring(timeout=8, start={"session_bus": address,
                                                            "display": shown_on})
                    self.assertEqual(self.app.stop(timeout=2), 0)
                    self.sim.stop()
        self.folder = base

    def test_few_descriptors_and_many_connections(self):
        # 300 idle connections against a limit of 64 descriptors: the page is still served
        # while they are held and after they close, and the settings are saved at exit (the
        # sensors found are written to a file that listed none).
        self.start_sim(BUS)
        self.port = free_tcp_port()
        self.start_app(settings_text(self.sim.link, (), server_port=self.port),
                       descriptors=64)
        new_rows = sorted(("Новый", value) for _, value in FIRST_READINGS)  # in search order

        def readings(rows):
            return sorted(rows) == new_rows
        self.wait_for_page(self.port, readings, "the first readings")
        crowd = open_connections(self.port, 300)
        self.wait_for_page(self.port, readings, "the page while they are held", 5)
        for connection in crowd:
            connection.close()
        self.wait_for_page(self.port, readings, "the page after they closed", 5)
        crowd = open_connections(self.port, 300)
        self.assertEqual(self.app.stop(timeout=1), 0)
        for connection in crowd:
            connection.close()
        saved = [rom for rom, _ in saved_sensors(self.app.settings().decode("utf-8-sig"))]
        self.assertEqual(sorted(saved), sorted(rom.settings_id for rom, _ in NAMED))

    def test_command_line_options_do_not_reach_the_toolkit(self):
        # An unknown platform plugin would end the program at once if Qt saw its options.
        self.start_monitoring(args=["-platform", "bogus", "-reverse", "-style", "bogus"])
        self.sim.send(f"set {CELLAR.text} 4")
        self.wait_for_value("Погреб", lambda v: v == "4.0 °C", "the changed temperature")
        self.assertEqual(self.app.stop(), 0)


def frozen_dbus_daemon(folder, test):
    """A private dbus-daemon, stopped once it is up: connects succeed, nothing answers."""
    config = os.path.join(folder, "bus.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(f"<busconfig><type>session</type><listen>unix:path={folder}/bus</listen>"
                "<policy context=\"default\"><allow send_destination=\"*\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n")
    daemon = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                               "--print-address=1"], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
    address = daemon.stdout.readline().decode().strip()
    os.kill(daemon.pid, signal.SIGSTOP)

    def stop():
        daemon.kill()
        daemon.wait()
        daemon.stdout.close()
    test.addCleanup(stop)
    return address


def silent_socket(folder, test):
    """A Unix socket that listens and never accepts."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(os.path.join(folder, "bus"))
    listener.listen(16)
    test.addCleanup(listener.close)
    return "unix:path=" + os.path.join(folder, "bus")


def open_connections(port, count):
    """count TCP connections to the port that never send; those the backlog holds count."""
    crowd = []
    for _ in range(count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", port))
        crowd.append(connection)
    return crowd


def drain(fd):
    """All that a non-blocking descriptor gives right now."""
    data = b""
    try:
        while chunk := os.read(fd, 65536):
            data += chunk
    except BlockingIOError:
        pass
    return data


class HealingTest(MonitoredBusTest):
    """The program comes back by itself: from a simulator restarted on the same link, and
    from a sensor that was missing when the bus was searched."""

    def test_simulator_restarted_on_the_same_link(self):
        self.start_monitoring()
        os.killpg(self.sim.process.pid, signal.SIGKILL)  # leaves its link behind, dangling
        self.sim.process.wait()
        self.sim.output.close()
        # As the system drops an unplugged adapter's name: a dangling link would lead the
        # program's reopen attempts to whatever pseudo-terminal of a test running beside this
        # one gets the dead one's number next.
        os.unlink(self.sim.link)
        self.wait_for_page(self.port, lambda rows: len(rows) == 3 and all(
            v not in dict(FIRST_READINGS).values() for _, v in rows),
            "the readings gone with the simulator", timeout=ONE_INTERVAL)
        time.sleep(2)  # a few failed passes, and reopen attempts on the dead link
        self.start_sim(BUS)
        started = time.monotonic()
        self.wait_for_page(self.port, lambda rows: rows == FIRST_READINGS,
                           "the readings back from the new simulator", timeout=15)
        print(f"readings back {time.monotonic() - started:.2f} s after the restart")

    def test_adapter_unplugged_and_plugged_in_again(self):
        self.start_monitoring()
        self.sim.send("unplug")
        self.wait_for_page(self.port, lambda rows: len(rows) == 3 and all(
            v not in dict(FIRST_READINGS).values() for _, v in rows),
            "the readings gone with the adapter", timeout=ONE_INTERVAL)
        time.sleep(2)  # a few failed passes, and reopen attempts while it is away
        self.sim.send("plug")
        started = time.monotonic()
        self.wait_for_page(self.port, lambda rows: rows == FIRST_READINGS,
                           "the readings back from the adapter", timeout=15)
        print(f"readings back {time.monotonic() - started:.2f} s after plugging in")

    def test_sensor_missing_at_a_forced_search_is_read_again(self):
        self.start_monitoring()
        self.sim.send(f"remove {HALL.text}")
        self.sim.send("fault no-echo")
        # Ten failed passes bring a search, which finds nothing on a dead line.
        self.wait_for_page(self.port, lambda rows: len(rows) == 3 and all(
            v == "Не найден" for _, v in rows), "every sensor not found", timeout=15)
        self.sim.send("fault none")
        # The next forced search finds the two that are there; the third stays missing.
        self.wait_for_page(self.port, lambda rows: rows == [
            ("Гостиная", "Не найден"), ("Погреб", "-10.1 °C"), ("Чердак", "21.5 °C")],
            "the two present sensors read again", timeout=15)
        self.sim.send(f"add ds18b20 serial={HALL.serial:012X} temp=23.5 power=external")
        started = time.monotonic()
        self.wait_for_page(self.port, lambda rows: rows == FIRST_READINGS,
                           "the returned sensor read again", timeout=60 + ONE_INTERVAL)
        print(f"returned sensor read again {time.monotonic() - started:.2f} s after its return")


if __name__ == "__main__":
    main()
