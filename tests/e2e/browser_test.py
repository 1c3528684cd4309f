"""The status page in a real browser: headless Chromium, driven over W3C WebDriver by
chromedriver, renders the table with its Cyrillic titles and, through the page's own
2-second refresh, shows a temperature that changed on the bus meanwhile."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from e2e_support import (FAMILY_DS18B20, ProgramTestCase, Rom, free_tcp_port, main, seconds,
                         settings_text, wait_until)

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

BOILER = Rom(FAMILY_DS18B20, 0x0000C0FFEE01)
PORCH = Rom(FAMILY_DS18B20, 0x0000D00DAD02)
BUS = (f"ds18b20 serial={BOILER.serial:012X} temp=61.5\n"
       f"ds18b20 serial={PORCH.serial:012X} temp=-2.0625 power=parasite\n")

# The table as the browser lays it out: the text of every cell, row by row, and whether
# the header cells came out bold and the table has a size on the screen.
READ_TABLE = """
const rows = Array.from(document.querySelectorAll('table tr'));
const header = rows.length ? Array.from(rows[0].cells) : [];
const box = document.querySelector('table')?.getBoundingClientRect();
return {
  title: document.title,
  cells: rows.map(row => Array.from(row.cells).map(cell => cell.innerText.trim())),
  bold: header.map(cell => Number(getComputedStyle(cell).fontWeight) >= 600),
  width: box ? box.width : 0,
  marked: window.gradovikMark === true,
};"""


class WebDriver:
    """A chromedriver process and one browser session, over plain HTTP/JSON."""

    def __init__(self, folder):
        self.port = free_tcp_port()
        self.output = open(os.path.join(folder, "chromedriver.log"), "wb")
        self.process = subprocess.Popen(
            [CHROMEDRIVER, f"--port={self.port}"], stdin=subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        self.session = None
        wait_until(self._ready, 20, "chromedriver to answer")
        arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + os.path.join(folder, "chromium-profile")]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        answer = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": arguments}}}})
        self.session = answer["sessionId"]

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("chromedriver ended early")
        try:
            return self.call("GET", "/status").get("ready")
        except (OSError, urllib.error.URLError):
            return False

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=seconds(60)) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"WebDriver {method} {path}: {error.read()[:500]!r}") from None

    def command(self, method, name, body=None):
        return self.call(method, f"/session/{self.session}/{name}", body)

    def run_script(self, script):
        return self.command("POST", "execute/sync", {"script": script, "args": []})

    def quit(self):
        try:
            if self.session is not None:
                self.call("DELETE", f"/session/{self.session}")
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=seconds(10))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.output.close()


class BrowserTest(ProgramTestCase):
    def setUp(self):
        for program in (CHROMIUM, CHROMEDRIVER):
            if not os.access(program, os.X_OK):
                raise unittest.SkipTest(f"SKIP: {program} is not installed")
        super().setUp()
        self.driver = None

    def tearDown(self):
        if self.driver is not None:
            self.driver.quit()
        super().tearDown()

    def test_page_renders_and_refreshes_itself(self):
        self.start_sim(BUS)
        port = free_tcp_port()
        self.start_app(settings_text(self.sim.link, [(BOILER, "Котёл"), (PORCH, "Крыльцо")],
                                     server_port=port))
        self.wait_for_page(port, lambda rows: rows == [("Котёл", "61.5 °C"),
                                                       ("Крыльцо", "-2.1 °C")],
                           "the first readings")

        self.driver = WebDriver(tempfile.mkdtemp(prefix="chromium-", dir=self.folder))
        self.driver.command("POST", "url", {"url": f"http://127.0.0.1:{port}/"})
        table = self.driver.run_script(READ_TABLE)
        self.assertEqual(table["title"], "Gradovik")
        self.assertEqual(table["cells"], [["Датчик", "Температура"], ["Котёл", "61.5 °C"],
                                          ["Крыльцо", "-2.1 °C"]])
        self.assertEqual(table["bold"], [True, True])
        self.assertGreater(table["width"], 100)

        # A mark on this document: the page that shows the new value must be a new
        # document that the browser loaded by itself.
        self.driver.run_script("window.gradovikMark = true; return true;")
        self.sim.send(f"set {BOILER.text} 58.75")

        def refreshed():
            table = self.driver.run_script(READ_TABLE)
            return table if table["cells"][1:2] == [["Котёл", "58.8 °C"]] else None
        table = wait_until(refreshed, 12, "the browser's refresh to show 58.8 °C", step=0.2)
        self.assertFalse(table["marked"], "the page was reloaded, not changed in place")
        self.assertEqual(table["cells"][0], ["Датчик", "Температура"])


if __name__ == "__main__":
    main()
