"""The programs on a simulated bus and a real mosquitto of the test's own: what a
home-automation system finds on the broker, /metrics about the link, the broker's last will
when the program is killed (gradovik), and a broker that goes away and comes back while
gradovikd measures on."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

from e2e_support import (ProgramTestCase, Simulator, free_tcp_port, http_get, main,
                         seconds, settings_text, wait_until)
from program_test import ATTIC, BUS, CELLAR, HALL
from service_test import Service, ServiceTestCase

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
        self.start()

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config],
                                        stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        wait_until(self._accepts, 10, "mosquitto listening")

    def _accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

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

    def all(self):
        with self.lock:
            return list(self.messages)

    def last(self, topic):
        with self.lock:
            found = [m for m in self.messages if m[1] == topic]
        return found[-1] if found else None

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=seconds(10))
        self.process.stdout.close()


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
                             {"temperature": value, "status": "OK", "within_limits": within,
                              "problem": not within, "bus": 1})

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
                # The problem flag stays available to say that the sensor has failed.
                own = [f"{TOPIC}/{rom.text}/availability"] if suffix == "temperature" else []
                self.assertEqual([a["topic"] for a in config["availability"]],
                                 [f"{TOPIC}/status"] + own)
                self.assertEqual(config["device"]["identifiers"], ["gradovik-e2e"])
                self.assertEqual(config["origin"]["name"], "Gradovik")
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
        self.assertTrue(state["problem"], "a failed sensor is a problem")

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


class ServiceMqttTest(ServiceTestCase):
    def test_two_instances_with_the_defaults_keep_apart_on_one_broker(self):
        """Two services on one machine, each with its own settings file and bus, and neither
        Topic nor ClientId in the file: own topics, own client ids, and one's retained offline
        never covers the other's sensors."""
        broker = Broker(self.folder)
        watcher = Subscriber(broker)
        services, sims = [], []
        try:
            for n, rom in enumerate([HALL, CELLAR]):
                folder = os.path.join(self.folder, f"instance{n}")
                os.makedirs(folder)
                sim = Simulator(folder, f"ds18b20 serial={rom.serial:012X} temp=2{n}.5 "
                                        "power=external\n")
                sims.append(sim)
                service = Service(folder)
                service.write_settings(settings_text(sim.link, [(rom, f"Датчик {n}")]) +
                                       f"[MQTT]\nEnable = 1\nHost = 127.0.0.1\n"
                                       f"Port = {broker.port}\n")
                service.start()
                services.append(service)

            def online_topics():
                topics = {m[1] for m in watcher.all() if m[1].endswith("/status") and
                          m[2] == "online" and m[1].startswith("gradovik/")}
                return topics if len(topics) == 2 else None
            status = sorted(wait_until(online_topics, 15, "both instances online"))
            self.assertNotEqual(*status)
            prefixes = [topic[:-len("/status")] for topic in status]
            def state_of(rom):
                found = [p for p in prefixes if watcher.last(f"{p}/{rom.text}/state")]
                return found[0] if found else None
            hall, cellar = (wait_until(lambda r=r: state_of(r), 15, f"the state of {r.text}")
                            for r in (HALL, CELLAR))
            self.assertNotEqual(hall, cellar)
            configs = [json.loads(m[2]) for m in watcher.all()
                       if m[1].endswith("/temperature/config") and m[2]]
            self.assertEqual(len({c["device"]["identifiers"][0] for c in configs}), 2, configs)
            for config in configs:
                self.assertEqual(config["availability"][0]["topic"],
                                 (hall if HALL.text in config["state_topic"] else cellar)
                                 + "/status")

            # The one with the hall stops: its status goes offline, the other's stays online
            # and its readings go on, with no fight of client ids in either's lines.
            self.assertEqual(services[0].stop(), 0)
            wait_until(lambda: watcher.last(f"{hall}/status")[2] == "offline", 10,
                       "the stopped one offline")
            self.assertEqual(watcher.last(f"{cellar}/status")[2], "online")
            sims[1].send(f"set {CELLAR.text} 30.5")
            wait_until(lambda: json.loads(watcher.last(f"{cellar}/{CELLAR.text}/state")[2])
                       ["temperature"] == 30.5, 10, "readings go on")
            for service in services:
                lost = [line for line in service.stderr_lines() if "нет связи" in line]
                self.assertEqual(lost, [])
        finally:
            for service in services:
                if service.running():
                    service.stop(signal.SIGKILL)
            for sim in sims:
                sim.stop()
            watcher.stop()
            broker.stop()

    def test_broker_away_and_back_while_the_readings_go_on(self):
        broker = Broker(self.folder)
        subscribers = []
        try:
            self.start_sim(BUS)
            self.port = free_tcp_port()
            self.service = Service(self.folder, self.notify.path)
            self.service.write_settings(settings_text(self.sim.link, NAMED, server_port=self.port) +
                                        mqtt_settings(broker.port))
            self.service.start()
            endpoint = f"127.0.0.1:{broker.port}"
            connected = f"gradovikd: MQTT: подключено к {endpoint}"
            # The link's lines without their journal priority, which is checked at the end.
            def lines():
                return [re.sub(r"^<[345]>", "", line) for line in self.service.stderr_lines()]
            wait_until(lambda: connected in lines(), 10, "the connected line")

            broker.stop()
            wait_until(lambda: any(l.startswith(f"gradovikd: MQTT: нет связи с {endpoint} — ")
                                   for l in lines()), 10, "the lost line")
            logged = len(self.service.log_lines())
            time.sleep(seconds(2.5))
            self.assertGreater(len(self.service.log_lines()), logged,
                               "readings logged while the broker was away")
            broker.start()
            wait_until(lambda: lines().count(connected) == 2, 15, "connected again")
            late = Subscriber(broker)
            subscribers.append(late)
            wait_until(lambda: late.last(f"{TOPIC}/status") == (True, f"{TOPIC}/status", "online"),
                       10, "status online sent again")
            for rom, _ in NAMED:
                topic = f"homeassistant/sensor/gradovik_{rom.text}/temperature/config"
                wait_until(lambda: late.last(topic), 10, f"the config of {rom.text} sent again")
            mqtt = [l for l in lines() if l.startswith("gradovikd: MQTT")]
            # The link was lost once and refused at the attempts after: one line for both.
            self.assertEqual(mqtt, [f"gradovikd: MQTT: подключение к {endpoint}…", connected,
                                    f"gradovikd: MQTT: нет связи с {endpoint} — соединение разорвано",
                                    connected])
            raw = [line for line in self.service.stderr_lines() if "gradovikd: MQTT" in line]
            self.assertEqual([line[:3] for line in raw], ["<5>", "<5>", "<4>", "<5>"], raw)
        finally:
            for subscriber in subscribers:
                subscriber.stop()
            broker.stop()


if __name__ == "__main__":
    main()
