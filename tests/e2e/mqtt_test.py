"""The gradovik program on a simulated bus and a real mosquitto of the test's own: what a
home-automation system finds on the broker, /metrics about the link, and the broker's last
will when the program is killed."""

import json
import os
import signal
import subprocess
import threading

from e2e_support import (ProgramTestCase, free_tcp_port, http_get, main, seconds,
                         settings_text, wait_until)
from program_test import ATTIC, BUS, CELLAR, HALL

NAMED = [(HALL, "Гостиная"), (CELLAR, "Погреб \"сухой\""), (ATTIC, "Чердак")]
TOPIC = "gradovik-e2e"


class Broker:
    """mosquitto on a free loopback port, with nothing kept on disk."""

    def __init__(self, folder):
        self.port = free_tcp_port()
        self.config = os.path.join(folder, "mosquitto.conf")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(f"persistence false\nlog_dest none\nuser root\nlistener {self.port} 127.0.0.1\n"
                    "allow_anonymous true\n")
        self.process = subprocess.Popen(["mosquitto", "-c", self.config],
                                        stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=seconds(10))


class Subscriber:
    """mosquitto_sub on every topic, each message kept as (retained, topic, payload)."""

    def __init__(self, broker):
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "#",
             "-F", "%r %t %p"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            retained, topic, payload = (line.decode("utf-8").rstrip("\n").split(" ", 2) + [""])[:3]
            with self.lock:
                self.messages.append((retained == "1", topic, payload))

    def last(self, topic):
        with self.lock:
            found = [m for m in self.messages if m[1] == topic]
        return found[-1] if found else None

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=seconds(10))


def mqtt_settings(port):
    return (f"[MQTT]\nEnable = 1\nHost = 127.0.0.1\nPort = {port}\nTopic = {TOPIC}\n"
            "ClientId = gradovik-e2e\n")


class MqttTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.broker = None
        self.subscribers = []

    def tearDown(self):
        for subscriber in self.subscribers:
            subscriber.stop()
        super().tearDown()
        if self.broker is not None:
            self.broker.stop()

    def subscribe(self):
        subscriber = Subscriber(self.broker)
        self.subscribers.append(subscriber)
        return subscriber

    def start_publishing(self):
        self.broker = Broker(self.folder)
        self.start_sim(BUS)
        self.http_port = free_tcp_port()
        self.settings = (settings_text(self.sim.link, NAMED, server_port=self.http_port) +
                         mqtt_settings(self.broker.port))
        self.start_app(self.settings)

    def wait_for(self, subscriber, topic, condition, what, timeout=15):
        def check():
            if not self.app.running():
                raise AssertionError(f"gradovik ended early:\n{self.app.printed()}")
            message = subscriber.last(topic)
            return message if message is not None and condition(message) else None
        return wait_until(check, timeout, what)

    def test_every_sensor_is_discovered_and_its_readings_follow(self):
        self.start_publishing()
        live = self.subscribe()
        # The limits are 0..30 °C: the cellar is outside.
        for rom, value, within in [(HALL, 23.5, True), (CELLAR, -10.125, False),
                                   (ATTIC, 21.5, True)]:
            state = self.wait_for(live, f"{TOPIC}/{rom.text}/state",
                                  lambda m: json.loads(m[2])["temperature"] is not None,
                                  f"the first reading of {rom.text}")
            self.assertEqual(json.loads(state[2]),
                             {"temperature": value, "status": "OK", "within_limits": within})

        # What Home Assistant reads when it starts: the retained configs.
        late = self.subscribe()
        for rom, name in NAMED:
            for component, suffix, shown in [("sensor", "temperature", name),
                                             ("binary_sensor", "problem", name + " — тревога")]:
                retained, _, payload = self.wait_for(
                    late, f"homeassistant/{component}/gradovik_{rom.text}/{suffix}/config",
                    lambda m: m[0], f"the {suffix} config of {rom.text}")
                config = json.loads(payload)
                self.assertEqual(config["name"], shown)
                self.assertEqual(config["unique_id"], f"gradovik_{rom.text}_{suffix}")
                self.assertEqual(config["state_topic"], f"{TOPIC}/{rom.text}/state")
                self.assertEqual([a["topic"] for a in config["availability"]],
                                 [f"{TOPIC}/status", f"{TOPIC}/{rom.text}/availability"])
                self.assertEqual(config["device"]["identifiers"], ["gradovik-e2e"])
            self.wait_for(late, f"{TOPIC}/{rom.text}/availability",
                          lambda m: m[0] and m[2] == "online", f"{rom.text} online")

        self.sim.send(f"set {HALL.text} 30.25")
        self.wait_for(live, f"{TOPIC}/{HALL.text}/state",
                      lambda m: json.loads(m[2])["temperature"] == 30.25, "the new reading")
        self.sim.send(f"remove {CELLAR.text}")
        self.wait_for(live, f"{TOPIC}/{CELLAR.text}/availability", lambda m: m[2] == "offline",
                      "the removed sensor offline")
        # First a failed read, later "Не найден": never a number.
        state = json.loads(live.last(f"{TOPIC}/{CELLAR.text}/state")[2])
        self.assertIsNone(state["temperature"])
        self.assertNotEqual(state["status"], "OK")

        def metrics():
            _, _, body = http_get(self.http_port, "/metrics")
            text = body.decode("utf-8")
            return text if "gradovik_mqtt_connected 1\n" in text else None
        text = wait_until(metrics, 10, "gradovik_mqtt_connected 1")
        sent = [line for line in text.splitlines()
                if line.startswith("gradovik_mqtt_messages_total ")]
        self.assertGreater(float(sent[0].split()[1]), 10)

        # The group goes back into the file as it was read, the missing keys with their
        # defaults.
        self.app.stop()
        self.assertTrue(self.app.settings().decode("utf-8").endswith(
            f"[MQTT]\nEnable = 1\nHost = 127.0.0.1\nPort = {self.broker.port}\nUser = \n"
            f"PasswordFile = \nTLS = 0\nCAFile = \nTopic = {TOPIC}\nDiscovery = 1\n"
            "DiscoveryPrefix = homeassistant\nClientId = gradovik-e2e\n"))
        self.wait_for_offline(live, "after an orderly stop")

    def wait_for_offline(self, subscriber, what):
        def check():
            message = subscriber.last(f"{TOPIC}/status")
            return message is not None and message[2] == "offline"
        wait_until(check, 10, f"status offline {what}")

    def test_killed_program_leaves_offline_behind(self):
        self.start_publishing()
        live = self.subscribe()
        self.wait_for(live, f"{TOPIC}/status", lambda m: m[2] == "online", "status online")
        self.app.stop(signal.SIGKILL)
        self.wait_for_offline(live, "from the broker's last will")


if __name__ == "__main__":
    main()
