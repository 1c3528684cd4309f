"""Alerts that leave the machine: a limit crossing on the simulated bus reaches an SMTP server
with STARTTLS and login, and an HTTPS receiver standing for ntfy, Telegram's API and a
webhook, from the window program and from the service alike; the secrets appear in no output
and the window writes the group [Alerts] back as it read it."""

import json
import os
import subprocess
import threading

from e2e_support import (PROGRAMS, ProgramTestCase, free_tcp_port, http_get, main,
                         settings_text, wait_until)
from program_test import BUS, HALL, NAMED
from service_test import Service

RECEIVERS = os.path.join(os.path.dirname(__file__), "..", "channels", "receivers.py")
DEBIAN_PYTHON = "/usr/bin/python3"
BOT_TOKEN = "5566:SeCrEtBoT"
MAIL_PASSWORD = "m41l-SeCrEt"


class Receiver:
    """receivers.py as a child: its port, and every JSON line it prints, read by a thread."""

    def __init__(self, *args):
        self.process = subprocess.Popen([DEBIAN_PYTHON, RECEIVERS, *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        start_new_session=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.records = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.records.append(json.loads(line))

    def got(self):
        with self.lock:
            return list(self.records)

    def stop(self):
        self.process.kill()
        self.process.wait()


class AlertsCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        subprocess.run([DEBIAN_PYTHON, RECEIVERS, "certs", self.folder], check=True,
                       stdout=subprocess.DEVNULL)
        cert, key = os.path.join(self.folder, "server.pem"), os.path.join(self.folder, "server.key")
        self.ca = os.path.join(self.folder, "ca.pem")
        for name, text in (("bot-token", BOT_TOKEN), ("mail-password", MAIL_PASSWORD)):
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text + "\n")
        self.http = Receiver("http", "--cert", cert, "--key", key)
        self.smtp = Receiver("smtp", "--cert", cert, "--key", key, "--user", "station",
                             "--password-file", os.path.join(self.folder, "mail-password"))

    def tearDown(self):
        self.http.stop()
        self.smtp.stop()
        super().tearDown()

    def alerts_group(self):
        base = f"https://localhost:{self.http.port}"
        return "\n".join([
            "[Alerts]", "Count = 4",
            "Kind_1 = ntfy", f"Address_1 = {base}/freezer", f"CAFile_1 = {self.ca}",
            "Kind_2 = telegram", f"Address_2 = {base}", f"CAFile_2 = {self.ca}",
            f"SecretFile_2 = {self.folder}/bot-token", "To_2 = 4242",
            "Kind_3 = webhook", f"Address_3 = {base}/hook", f"CAFile_3 = {self.ca}",
            "Headers_3 = X-Station: dacha",
            "Kind_4 = email", f"Address_4 = smtp://localhost:{self.smtp.port}",
            f"CAFile_4 = {self.ca}", "User_4 = station",
            f"SecretFile_4 = {self.folder}/mail-password", "From_4 = thermo@example.org",
            "To_4 = anna@example.org", ""])

    def settings(self, web_port):
        return settings_text(self.sim.link, NAMED, server_port=web_port,
                             thermo=(1, -20, 30)) + self.alerts_group()

    def check_limit_crossing_reaches_every_kind(self, running, web_port, output):
        def metrics():
            try:
                status, _, body = http_get(web_port, "/metrics")
            except OSError:
                return ""
            return body.decode("utf-8") if status == 200 else ""
        wait_until(lambda: running() and 'rom="%s"' % HALL.text in metrics(), 20, "readings")
        self.sim.send(f"set {HALL.text} 35")
        wait_until(lambda: len(self.http.got()) >= 3 and self.smtp.got(), 30,
                   "the alert at every channel")
        requests = {r["path"]: r for r in self.http.got()}
        self.assertIn("/freezer", requests)
        self.assertEqual(requests["/freezer"]["headers"]["priority"], "4")
        self.assertIn("Температура 35.0 °C", requests["/freezer"]["body"])
        telegram = json.loads(requests[f"/bot{BOT_TOKEN}/sendMessage"]["body"])
        self.assertEqual(telegram["chat_id"], "4242")
        self.assertTrue(telegram["text"].startswith("Выход за пределы: Гостиная\n"))
        hook = json.loads(requests["/hook"]["body"])
        self.assertEqual((hook["rom"], hook["temperature"], hook["kind"], hook["max"]),
                         (HALL.text, 35.0, "limits", 30.0))
        self.assertEqual(requests["/hook"]["headers"]["x-station"], "dacha")
        mail = self.smtp.got()[0]
        self.assertEqual(mail["subject"], "Выход за пределы: Гостиная")
        self.assertEqual((mail["tls"], mail["user"]), (True, "station"))
        self.assertIn("Температура 35.0 °C", mail["text"])
        wait_until(lambda: 'gradovik_alerts_sent_total{channel="webhook-3",kind="limits"} 1'
                   in metrics(), 10, "the sent message counted in /metrics")
        self.assertIn("gradovik_alert_queue_length 0", metrics())
        for secret in (BOT_TOKEN, MAIL_PASSWORD):
            self.assertNotIn(secret, metrics())
            self.assertNotIn(secret, output())


class WindowAlertsTest(AlertsCase):
    def test_window_program_sends_a_limit_crossing_to_every_kind(self):
        self.start_sim(BUS)
        port = free_tcp_port()
        app = self.start_app(self.settings(port))
        self.check_limit_crossing_reaches_every_kind(app.running, port, app.printed)
        self.assertEqual(app.stop(), 0)
        saved = app.settings().decode("utf-8-sig")
        # Every key and value as read, in the program's own order of keys.
        group = saved[saved.index("[Alerts]\n"):].strip().splitlines()
        self.assertEqual(sorted(group), sorted(self.alerts_group().strip().splitlines()))
        for secret in (BOT_TOKEN, MAIL_PASSWORD):
            self.assertNotIn(secret, saved)


class ServiceAlertsTest(AlertsCase):
    def test_service_sends_a_limit_crossing_to_every_kind(self):
        self.start_sim(BUS)
        port = free_tcp_port()
        service = Service(self.folder)
        service.write_settings(self.settings(port))
        service.start()
        try:
            self.check_limit_crossing_reaches_every_kind(
                service.running, port, lambda: "\n".join(service.stderr_lines()))
            wait_until(lambda: any("уведомления email-4 (email, smtp://localhost:" in line and
                                   "отправлено в" in line for line in service.stderr_lines()),
                       10, "the service's line of the channel's state")
        finally:
            self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    main()
