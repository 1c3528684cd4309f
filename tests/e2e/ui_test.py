"""The pages under /ui/ in a real browser (headless Chromium over WebDriver): the live table
follows the bus without a reload, the chart draws a month the store took in from the log,
its CSV is what it shows, and the page works on a phone's width and from the keyboard."""

import base64
import http.client
import json
import os
import subprocess
import tempfile
import time

from browser_test import BrowserTest, WebDriver
from e2e_support import (FAMILY_DS18B20, PROGRAMS, Rom, Simulator, free_tcp_port, http_get,
                         main, seconds, settings_text, wait_until)

BOILER = Rom(FAMILY_DS18B20, 0x0000C0FFEE01)
PORCH = Rom(FAMILY_DS18B20, 0x0000D00DAD02)
ATTIC = Rom(FAMILY_DS18B20, 0x0000A771C003)  # listed, never on the bus
BUS = (f"ds18b20 serial={BOILER.serial:012X} temp=61.5\n"
       f"ds18b20 serial={PORCH.serial:012X} temp=-2.0625 power=parasite\n")
NAMED = [(BOILER, "Котёл"), (PORCH, "Крыльцо"), (ATTIC, "Чердак")]

# The table's cells, row by row, and the classes of each body row.
READ_TABLE = """
const rows = Array.from(document.querySelectorAll('#sensors tr'));
return {
  cells: rows.map(row => Array.from(row.cells).map(cell => cell.innerText.trim())),
  classes: rows.slice(1).map(row => row.className),
  editing: Array.from(document.querySelectorAll('#sensors .edit')).some(e => !e.hidden),
  busShown: Array.from(document.querySelectorAll('#sensors .bus')).some(e => !e.hidden),
  marked: window.gradovikMark === true,
};"""

READ_CHART = """
if (!state.shown || !document.querySelector('#chart canvas')) return null;
return {
  lines: state.shown.lines.map(line => ({name: line.name, points: line.points})),
  from: state.shown.from, to: state.shown.to,
  series: state.plot.series.length, drawn: state.plot.data[0].length,
  status: document.getElementById('chart-state').innerText,
  csv: chartCsv(state.shown),
};"""


def log_line(seconds, rom, celsius):
    stamp = time.strftime("[%d/%m/%Y %H:%M:%S]", time.localtime(seconds))
    return f"{stamp}  {rom.text}  —  {celsius:.1f} °C\n"


def http_post(port, path, body, headers=None):
    """(status, headers, parsed JSON body) of one POST on loopback."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds(30))
    try:
        connection.request("POST", path, json.dumps(body),
                           {"Content-Type": "application/json", **(headers or {})})
        response = connection.getresponse()
        data = response.read()
        return response.status, dict(response.getheaders()), json.loads(data) if data else None
    finally:
        connection.close()


class UiTest(BrowserTest):
    def set_password(self, password):
        """The hash of password in a file of the test's folder, by gradovikd --set-password."""
        path = os.path.join(self.folder, "web-password")
        gradovikd = os.path.join(os.path.dirname(PROGRAMS["gradovik"]), "gradovikd")
        done = subprocess.run([gradovikd, "--set-password", path], input=password + "\n",
                              text=True, capture_output=True, timeout=seconds(60))
        self.assertEqual(done.returncode, 0, done.stderr)
        return path

    def start_station(self, log=None, password_file=None, server_lines=""):
        self.start_sim(BUS)
        self.port = free_tcp_port()
        if log is not None:
            with open(os.path.join(self.folder, "DS18B20_Gradovik.log"), "w",
                      encoding="utf-8") as f:
                f.write("\ufeff" + log)
        settings = settings_text(self.sim.link, NAMED, server_port=self.port)
        if password_file is not None:
            settings += f"PasswordFile = {password_file}\n"  # [Server] is the last group
        settings += server_lines
        self.start_app(settings)
        self.wait_for_page(self.port, lambda rows: rows[:2] == [("Котёл", "61.5 °C"),
                                                               ("Крыльцо", "-2.1 °C")],
                           "the first readings")
        self.driver = WebDriver(tempfile.mkdtemp(prefix="chromium-", dir=self.folder))

    def open_ui(self, width=1000, height=800):
        self.driver.command("POST", "window/rect", {"width": width, "height": height})
        self.driver.command("POST", "url", {"url": f"http://127.0.0.1:{self.port}/ui/"})

    def chart(self, condition, what, timeout=20):
        def drawn():
            found = self.driver.run_script(READ_CHART)
            return found if found is not None and condition(found) else None
        return wait_until(drawn, timeout, what, step=0.2)

    def test_live_table_follows_the_bus_without_a_reload(self):
        self.start_station()
        self.open_ui()

        def table_shows(cells):
            def check():
                table = self.driver.run_script(READ_TABLE)
                shown = [row[:2] for row in table["cells"][1:]]
                return table if shown == cells else None
            return check
        first = [["Котёл", "61.5 °C"], ["Крыльцо", "-2.0625 °C"], ["Чердак", "—"]]
        table = wait_until(table_shows(first), 15, "the table's first readings", step=0.2)
        self.assertEqual(table["cells"][0][:5], ["Имя", "Температура", "Статус", "Пределы", "Давность"])
        self.assertEqual(table["editing"], False, "editing shows without a login")
        self.assertEqual(table["busShown"], False, "a bus column with one bus")
        self.assertEqual([row[2] for row in table["cells"][1:3]], ["OK", "OK"])
        self.assertNotEqual(table["cells"][3][2], "OK")
        self.assertEqual(table["cells"][1][3], "0 … 30")
        self.assertEqual(table["cells"][3][4], "нет показаний")
        # A sensor that gives no reading is greyed; those that read now are not.
        self.assertEqual([("quiet" in c, "silent" in c) for c in table["classes"]],
                         [(False, False), (False, False), (True, True)])

        self.driver.run_script("window.gradovikMark = true; return true;")
        self.sim.send(f"set {BOILER.text} 58.75")
        first[0][1] = "58.75 °C"
        table = wait_until(table_shows(first), 15, "the table to show 58.75 °C", step=0.2)
        self.assertTrue(table["marked"], "the page was reloaded")

        # Without a password file the pages are read-only and say how to set one.
        note = self.driver.run_script(
            "const n = document.getElementById('read-only');"
            "return n.hidden ? null : n.innerText;")
        self.assertIn("gradovikd --set-password", note or "")
        status, _, answer = http_post(self.port, "/api/login", {"password": "x"})
        self.assertEqual(status, 403)
        status, _, _ = http_post(self.port, "/api/rename", {"rom": BOILER.text, "name": "x"})
        self.assertEqual(status, 401)

    def test_live_table_shows_the_bus_of_each_sensor_where_there_are_several(self):
        street = Rom(FAMILY_DS18B20, 0x00005EE7E004)
        kernel_folder = os.path.join(self.folder, "kernel")
        os.makedirs(kernel_folder)
        w1 = os.path.join(self.folder, "w1")
        kernel = Simulator(kernel_folder, f"ds18b20 serial={street.serial:012X} temp=-3.25 "
                                          "conversion=fast\n", ["--w1", w1])
        self.addCleanup(kernel.stop)
        self.start_station(server_lines=f"[Buses]\nCount = 1\nKind_1 = w1\nAddress_1 = {w1}\n"
                                        "Name_1 = Улица\n")
        self.open_ui()

        def table_with_street():
            table = self.driver.run_script(READ_TABLE)
            rows = {row[0]: row for row in table["cells"][1:]}
            street_row = [row for row in table["cells"][1:] if row[1] == "-3.25 °C"]
            return table if street_row and "Котёл" in rows else None
        table = wait_until(table_with_street, 20, "the second bus's sensor in the table",
                           step=0.2)
        self.assertTrue(table["busShown"], "no bus column with two buses")
        heads = table["cells"][0]
        bus = heads.index("Шина")
        by_reading = {row[1]: row[bus] for row in table["cells"][1:]}
        self.assertEqual(by_reading["-3.25 °C"], "2")
        self.assertEqual(by_reading["61.5 °C"], "1")
        self.assertEqual(by_reading["-2.0625 °C"], "1")

    def test_chart_draws_a_month_of_the_store_and_its_csv_is_what_it_shows(self):
        # A reading every 10 minutes for 30 days, up to an hour ago; the third week missing.
        now = int(time.time())
        lines = []
        for seconds in range(now - 30 * 86400, now - 3600, 600):
            if now - 16 * 86400 <= seconds < now - 14 * 86400:
                continue
            day = (now - seconds) // 86400
            lines.append(log_line(seconds, BOILER, 40 + day / 2))
            lines.append(log_line(seconds, PORCH, -day / 4))
        self.start_station("".join(lines))
        # The import has run when the store answers for the month.
        month = f"/history.json?rom={BOILER.text}&from={now - 30 * 86400}&to={now}&points=300"
        wait_until(lambda: (lambda r: r[0] == 200 and r[2].count(b'"t"') > 200)(
            http_get(self.port, month)), 60, "the store to hold the month")

        self.open_ui()
        self.driver.command("POST", "element/" + self.element("#spans button:nth-child(5)")
                            + "/click", {})
        chart = self.chart(lambda c: c["to"] - c["from"] == 30 * 86400 and
                           all(len(line["points"]) > 200 for line in c["lines"][:2]),
                           "the 30-day chart")
        self.assertEqual([line["name"] for line in chart["lines"]], ["Котёл", "Крыльцо", "Чердак"])
        self.assertEqual(chart["lines"][2]["points"], [])
        self.assertEqual(chart["series"], 4)
        self.assertEqual(chart["status"], "")
        boiler = chart["lines"][0]["points"]
        self.assertLessEqual(len(boiler), 1000)
        # The missing days are a break in the line, as a point of nulls.
        breaks = [p["t"] for p in boiler if p["mean"] is None]
        self.assertTrue(any(now - 16 * 86400 <= t < now - 14 * 86400 for t in breaks), breaks)
        for point in boiler:
            if point["mean"] is not None and point["t"] < now - 2 * 86400:
                day = (now - point["t"]) / 86400
                self.assertAlmostEqual(point["mean"], 40 + int(day) / 2, delta=0.6)

        # The CSV: a row per time with a reading, each line's mean, minimum and maximum.
        rows = chart["csv"].lstrip("\ufeff").split("\r\n")
        self.assertEqual(rows[0], f"время,Котёл {BOILER.text} среднее,Котёл {BOILER.text} мин,"
                                  f"Котёл {BOILER.text} макс,Крыльцо {PORCH.text} среднее,"
                                  f"Крыльцо {PORCH.text} мин,Крыльцо {PORCH.text} макс,"
                                  f"Чердак {ATTIC.text} среднее,Чердак {ATTIC.text} мин,"
                                  f"Чердак {ATTIC.text} макс")
        self.assertEqual(rows[-1], "")
        shown = [p for p in boiler if p["mean"] is not None]
        self.assertEqual(len(rows) - 2, len(shown))
        first = rows[1].split(",")
        self.assertEqual([float(v) for v in first[1:4]],
                         [shown[0]["mean"], shown[0]["min"], shown[0]["max"]])
        self.assertEqual(first[7:], ["", "", ""])
        self.screenshot("month")

    def test_phone_width_and_keyboard(self):
        self.start_station()
        self.open_ui(width=360, height=740)
        self.chart(lambda c: c["to"] - c["from"] == 86400, "the day's chart")
        layout = self.driver.run_script(
            "return {page: document.documentElement.scrollWidth, view: window.innerWidth,"
            " chart: document.querySelector('#chart canvas').getBoundingClientRect().width};")
        self.assertLessEqual(layout["page"], layout["view"], layout)
        self.assertLessEqual(layout["chart"], layout["view"], layout)
        # The spans are one radio group: the arrow keys move the choice and the focus.
        day = self.element("#spans button[aria-checked=true]")
        self.driver.command("POST", f"element/{day}/value", {"text": "\ue014"})  # ArrowRight
        chart = self.chart(lambda c: c["to"] - c["from"] == 7 * 86400, "the week's chart")
        self.assertEqual(chart["status"], "")
        focused = self.driver.run_script("return document.activeElement.textContent;")
        self.assertEqual(focused, "7 дн")
        self.screenshot("phone")

    def test_edits_need_a_session_and_its_token_and_reach_the_file_and_the_documents(self):
        password_file = self.set_password("котёл-2026")
        with open(password_file, encoding="ascii") as f:
            self.assertTrue(f.read().startswith("$argon2id$"))
        self.assertEqual(os.stat(password_file).st_mode & 0o777, 0o600)
        gradovikd = os.path.join(os.path.dirname(PROGRAMS["gradovik"]), "gradovikd")
        empty = os.path.join(self.folder, "empty-password")
        done = subprocess.run([gradovikd, "--set-password", empty], input="\n", text=True,
                              capture_output=True, timeout=seconds(60))
        self.assertEqual(done.returncode, 1)
        self.assertIn("пустой пароль", done.stderr)
        self.assertFalse(os.path.exists(empty))
        self.start_station(password_file=password_file)
        rename = {"rom": BOILER.text, "name": "Бойлер"}
        self.assertEqual(http_post(self.port, "/api/rename", rename)[0], 401)

        # A wrong password, then the right one: the second is checked only after a pause.
        status, _, answer = http_post(self.port, "/api/login", {"password": "котёл"})
        self.assertEqual((status, answer["error"]), (401, "неверный пароль"))
        started = time.monotonic()
        status, headers, answer = http_post(self.port, "/api/login", {"password": "котёл-2026"})
        self.assertGreaterEqual(time.monotonic() - started, 0.95)
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"]
        self.assertRegex(cookie, r"^gradovik_session=[0-9a-f]{64}; Path=/; HttpOnly; "
                                 r"SameSite=Strict$")  # no Secure: plain loopback
        session = {"Cookie": cookie.split(";")[0]}
        csrf = answer["csrf"]
        # A session without its token, or with another's, writes nothing.
        self.assertEqual(http_post(self.port, "/api/rename", rename, session)[0], 403)
        self.assertEqual(http_post(self.port, "/api/rename", rename,
                                   {**session, "X-CSRF-Token": "0" * 64})[0], 403)
        self.assertEqual(http_get(self.port, "/api/rename")[0], 405)
        writes = {**session, "X-CSRF-Token": csrf}
        self.assertEqual(http_post(self.port, "/api/limits",
                                   {"rom": PORCH.text, "min": -5, "max": 5.5}, writes)[0], 200)
        self.assertEqual(http_post(self.port, "/api/order",
                                   {"roms": [PORCH.text, BOILER.text]}, writes)[0], 200)
        self.assertEqual(http_post(self.port, "/api/rename",
                                   {"rom": BOILER.text, "name": "a\nb"}, writes)[0], 400)

        # In the browser: the login form, then the editor of the boiler's row.
        self.open_ui()
        wait_until(lambda: self.driver.run_script(
            "return !document.getElementById('login').hidden;"), 10, "the login form")
        field = self.element("#password")
        self.driver.command("POST", f"element/{field}/value", {"text": "котёл-2026\n"})
        wait_until(lambda: self.driver.run_script(
            "return !document.getElementById('logged-in').hidden;"), 15, "the login")
        wait_until(lambda: self.driver.run_script(
            "return document.querySelector('#sensors tbody tr:nth-child(2)')?.dataset.rom;")
            == BOILER.text, 10, "the new order in the table")
        edit = self.element("#sensors tbody tr:nth-child(2) .edit button")
        self.driver.command("POST", f"element/{edit}/click", {})
        name = self.element("#edit-name")
        self.driver.command("POST", f"element/{name}/clear", {})
        self.driver.command("POST", f"element/{name}/value", {"text": "Бойлер"})
        self.driver.command("POST", f"element/{self.element('#edit-save')}/click", {})

        def saved():
            text = self.app.settings().decode("utf-8-sig")
            return text if "Name_2 = Бойлер" in text else None
        text = wait_until(saved, 10, "the new name in the settings file")
        self.assertIn("Name_1 = Крыльцо", text)
        self.assertRegex(text, r"Min_1 = -5(\.0)?\n")
        self.assertRegex(text, r"Max_1 = 5\.5\n")
        # The window's list, which the status page shows, and the documents have it at once.
        self.assertEqual([row[0] for row in self.page(self.port)], ["Крыльцо", "Бойлер", "Чердак"])
        metrics = http_get(self.port, "/metrics")[2].decode("utf-8")
        self.assertIn(f'rom="{BOILER.text}",name="Бойлер"', metrics)
        listed = json.loads(http_get(self.port, "/sensors.json")[2])
        self.assertEqual((listed[0]["min"], listed[0]["max"]), (-5, 5.5))
        self.screenshot("editing")

    def test_calibration_and_resolution_are_edited_behind_the_login(self):
        self.start_station(password_file=self.set_password("калибровка"))
        offset = {"rom": BOILER.text, "calibration": {"offset": 1.5}}
        self.assertEqual(http_post(self.port, "/api/calibration", offset)[0], 401)
        _, headers, answer = http_post(self.port, "/api/login", {"password": "калибровка"})
        session = {"Cookie": headers["Set-Cookie"].split(";")[0]}
        writes = {**session, "X-CSRF-Token": answer["csrf"]}
        self.assertEqual(http_post(self.port, "/api/calibration", offset, session)[0], 403)
        for bad in [{"offset": 0}, {"offset": 10.5}, {"points": [[20, 20], [20.5, 21]]},
                    {"points": [[0, 0]]}, {"gain": 2}, "1.5"]:
            status, _, refused = http_post(self.port, "/api/calibration",
                                           {"rom": BOILER.text, "calibration": bad}, writes)
            self.assertEqual(status, 400, bad)
            self.assertIn("калибровка", refused["error"])
        for bad in [{"bits": 8}, {"bits": 13}, {"bits": 10.5}, {"bits": None, "eeprom": True}]:
            status, _, _ = http_post(self.port, "/api/resolution", {"rom": BOILER.text, **bad},
                                     writes)
            self.assertEqual(status, 400, bad)

        # In the browser's editor: the porch by two points, the boiler by an offset and to
        # 10 bits, each saved as the window saves.
        self.open_ui()
        field = self.element("#password")
        self.driver.command("POST", f"element/{field}/value", {"text": "калибровка\n"})
        wait_until(lambda: self.driver.run_script(
            "return !document.getElementById('logged-in').hidden;"), 15, "the login")
        edit = self.element("#sensors tbody tr:nth-child(1) .edit button")
        self.driver.command("POST", f"element/{edit}/click", {})
        self.assertEqual(self.driver.run_script(
            "return document.getElementById('edit-raw').textContent;"),
            "Датчик показывает 61.5 °C")
        self.driver.run_script(
            "document.getElementById('edit-calibration').value = 'offset';"
            "document.getElementById('edit-offset').value = '1.5';"
            "document.getElementById('edit-resolution').value = '10';")
        self.driver.command("POST", f"element/{self.element('#edit-save')}/click", {})

        def saved():
            text = self.app.settings().decode("utf-8-sig")
            return text if "Resolution_1 = 10" in text else None
        text = wait_until(saved, 10, "the offset and the resolution in the settings file")
        self.assertIn("Name_1 = Котёл\nOffset_1 = +1.5\nResolution_1 = 10\n", text)
        self.assertEqual(http_post(self.port, "/api/calibration",
                                   {"rom": PORCH.text,
                                    "calibration": {"points": [[100, 99], [0, 0.5]]}},
                                   writes)[0], 200)

        # The readings from the next pass on, the chip at 10 bits, the raw reading beside.
        def boiler_calibrated():
            listed = json.loads(http_get(self.port, "/sensors.json")[2])
            boiler = next(s for s in listed if s["rom"] == BOILER.text)
            return listed if (boiler["temperature"], boiler["resolution"]["held"]) == (63, 10) \
                else None
        listed = wait_until(boiler_calibrated, 15, "the boiler calibrated and at 10 bits")
        boiler, porch = listed[0], listed[1]
        self.assertEqual((boiler["raw"], boiler["calibration"]), (61.5, {"offset": 1.5}))
        self.assertEqual(boiler["resolution"], {"min": 9, "max": 12, "chosen": 10, "held": 10})
        self.assertEqual(porch["calibration"], {"points": [[0, 0.5], [100, 99]]})
        self.assertIn("Points_2 = 0.0 -> 0.5, 100.0 -> 99.0\n",
                      self.app.settings().decode("utf-8-sig"))
        self.assertEqual([row[1] for row in self.page(self.port)][:1], ["63.0 °C"])
        metrics = http_get(self.port, "/metrics")[2].decode("utf-8")
        self.assertIn(
            f'gradovik_temperature_celsius{{rom="{BOILER.text}",name="Котёл",bus="1"}} 63\n',
            metrics)
        # The copy into the chip's EEPROM is asked only of a chosen resolution.
        self.assertEqual(http_post(self.port, "/api/resolution",
                                   {"rom": BOILER.text, "bits": 10, "eeprom": True},
                                   writes)[0], 200)
        self.screenshot("calibration")

    def test_buses_are_edited_behind_the_login_by_the_rules_of_the_window(self):
        street = Rom(FAMILY_DS18B20, 0x00005EE7E004)
        kernel_folder = os.path.join(self.folder, "kernel")
        os.makedirs(kernel_folder)
        w1 = os.path.join(self.folder, "w1")
        kernel = Simulator(kernel_folder, f"ds18b20 serial={street.serial:012X} temp=-3.25 "
                                          "conversion=fast\n", ["--w1", w1])
        self.addCleanup(kernel.stop)
        self.start_station(password_file=self.set_password("шины"))
        bus = {"buses": [{"kind": "w1", "address": w1, "name": "Улица"}]}
        self.assertEqual(http_post(self.port, "/api/buses", bus)[0], 401)
        _, headers, answer = http_post(self.port, "/api/login", {"password": "шины"})
        session = {"Cookie": headers["Set-Cookie"].split(";")[0]}
        writes = {**session, "X-CSRF-Token": answer["csrf"]}
        self.assertEqual(http_post(self.port, "/api/buses", bus, session)[0], 403, "no token")
        _, _, listed = http_get(self.port, "/api/session")
        self.assertNotIn("buses", json.loads(listed), "listed only to a session")
        refused = [
            ({"buses": [{"kind": "usb"}]}, "Шина 1: kind: serial, ds2480b, w1 или owserver"),
            ({"buses": [{"kind": "w1", "name": "a\nb"}]}, "Шина 1: name: одна строка до 200 байт"),
            ({"buses": [{"kind": "ds2480b", "address": self.sim.link}]},
             "Шина 1: этот порт уже выбран в списке «Порт:»"),
            ({"buses": [{"kind": "w1"}, {"kind": "w1", "address": "/sys/bus/w1/devices"}]},
             "Шина 2: та же шина, что шина 1"),
            ({"buses": [{"kind": "serial"}]}, "Шина 1: укажите порт"),
            ({"buses": "w1"}, None),
        ]
        for body, error in refused:
            status, _, answer = http_post(self.port, "/api/buses", body, writes)
            self.assertEqual(status, 400, body)
            if error:
                self.assertEqual(answer["error"], error)
        self.assertNotIn("[Buses]", self.app.settings().decode("utf-8-sig"), "nothing written")

        # In the browser: the section shows once signed in, and a bus added there is read.
        self.open_ui()
        wait_until(lambda: self.driver.run_script(
            "return !document.getElementById('login').hidden;"), 10, "the login form")
        self.assertTrue(self.driver.run_script("return document.getElementById('buses').hidden;"))
        field = self.element("#password")
        self.driver.command("POST", f"element/{field}/value", {"text": "шины\n"})
        wait_until(lambda: self.driver.run_script(
            "return !document.getElementById('buses').hidden;"), 15, "the buses after the login")
        self.assertIn(self.sim.link, self.driver.run_script(
            "return document.getElementById('buses-first').textContent;"))
        self.driver.command("POST", f"element/{self.element('#bus-add')}/click", {})
        self.driver.run_script(f"""
            const row = document.querySelector('#bus-list tbody tr');
            row.querySelector('select').value = 'w1';
            const [address, name] = row.querySelectorAll('input');
            address.value = {json.dumps(w1)};
            name.value = 'Улица';
            return true;""")
        self.driver.command("POST", f"element/{self.element('#bus-save')}/click", {})
        wait_until(lambda: self.driver.run_script(
            "return document.getElementById('bus-state').textContent;")
            == "Сохранено: добавлена шина «Улица»", 10, "the answer in the page")
        text = self.app.settings().decode("utf-8-sig")
        self.assertIn(f"[Buses]\nCount = 1\nKind_1 = w1\nAddress_1 = {w1}\nName_1 = Улица\n",
                      text)

        def street_read():
            listed = json.loads(http_get(self.port, "/sensors.json")[2])
            found = [s for s in listed if s["rom"] == street.text]
            return found[0] if found and found[0]["temperature"] is not None else None
        read = wait_until(street_read, 15, "the added bus's sensor read")
        self.assertEqual(read["temperature"], -3.25)
        boiler = [s for s in json.loads(http_get(self.port, "/sensors.json")[2])
                  if s["rom"] == BOILER.text][0]
        self.assertNotEqual(read["bus"], boiler["bus"])
        self.screenshot("buses")

    def test_reading_behind_the_login_shows_nothing_without_a_session(self):
        self.start_station(password_file=self.set_password("чердак"),
                           server_lines="LoginToRead = 1\n")
        now = int(time.time())
        history = f"/history.json?rom={BOILER.text}&from={now - 3600}&to={now}&points=10"
        reading = ["/sensors.json", "/SENSORS.JSON", "/metrics", history]
        for path in reading:
            status, _, body = http_get(self.port, path)
            self.assertEqual((status, json.loads(body)), (401, {"error": "нужен вход"}), path)
            self.assertNotIn("Котёл".encode(), body)
        # The status page and the pages' own files stay open at this setting.
        self.assertEqual(http_get(self.port, "/")[0], 200)
        self.assertEqual(http_get(self.port, "/ui/")[0], 200)
        self.assertFalse(json.loads(http_get(self.port, "/api/session")[2])["loggedIn"])

        status, headers, _ = http_post(self.port, "/api/login", {"password": "чердак"})
        self.assertEqual(status, 200)
        session = {"Cookie": headers["Set-Cookie"].split(";")[0]}
        for path in reading:
            self.assertEqual(http_get(self.port, path, headers=session)[0], 200, path)
        self.assertEqual(json.loads(http_get(self.port, "/sensors.json", headers=session)[2])[0]
                         ["name"], "Котёл")
        wrong = {"Cookie": "gradovik_session=" + "0" * 64}
        self.assertEqual(http_get(self.port, "/sensors.json", headers=wrong)[0], 401)

        # In the browser: no rows and the login form, then the table once logged in.
        self.open_ui()
        wait_until(lambda: self.driver.run_script(
            "return !document.getElementById('login').hidden && "
            "document.getElementById('state').innerText;") == "Показания видны после входа",
            10, "the login form and the note")
        self.assertEqual(self.driver.run_script(READ_TABLE)["cells"][1:], [])
        field = self.element("#password")
        self.driver.command("POST", f"element/{field}/value", {"text": "чердак\n"})
        wait_until(lambda: [row[0] for row in self.driver.run_script(READ_TABLE)["cells"][1:]]
                   == ["Котёл", "Крыльцо", "Чердак"], 15, "the table after the login")
        self.driver.command("POST", f"element/{self.element('#logout')}/click", {})
        wait_until(lambda: self.driver.run_script(READ_TABLE)["cells"][1:] == [], 10,
                   "the table gone with the session")

    def screenshot(self, name):
        """Into the folder GRADOVIK_UI_SCREENSHOTS names, when it names one: to look at."""
        folder = os.environ.get("GRADOVIK_UI_SCREENSHOTS")
        if folder:
            with open(os.path.join(folder, f"ui-{name}.png"), "wb") as f:
                f.write(base64.b64decode(self.driver.command("GET", "screenshot")))

    def element(self, css):
        found = self.driver.command("POST", "element", {"using": "css selector", "value": css})
        return next(iter(found.values()))


if __name__ == "__main__":
    main()
