"""The documents for monitoring systems on the real program: /metrics read by the
Prometheus client library's own parser, /sensors.json by json, for sensors whose names
hold quotes, backslashes and Cyrillic, while a sensor's reading goes bad."""

import json

from prometheus_client.parser import text_string_to_metric_families

from e2e_support import ProgramTestCase, free_tcp_port, http_get, main, settings_text, wait_until
from program_test import ATTIC, BUS, CELLAR, HALL

NAMED = [(HALL, 'Гостиная "у окна"'), (CELLAR, "Погреб\\подвал\\"), (ATTIC, 'a"\\"b')]
NAMES = {rom.text: name for rom, name in NAMED}
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def metrics(port):
    """{(sample name, rom label, name label[, kind label]): value}; the bus figures have None
    for both."""
    status, headers, body = http_get(port, "/metrics")
    assert (status, headers["Content-Type"]) == (200, METRICS_TYPE), (status, headers)
    assert int(headers["Content-Length"]) == len(body)
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            key = (sample.name, sample.labels.get("rom"), sample.labels.get("name"))
            for label in ("kind", "reason"):
                if label in sample.labels:
                    key += (sample.labels[label],)
            assert key not in samples, key
            samples[key] = sample.value
    return samples


def sensors(port):
    status, headers, body = http_get(port, "/sensors.json")
    assert (status, headers["Content-Type"]) == (200, "application/json"), (status, headers)
    return json.loads(body.decode("utf-8"))


def once(fetch, port, condition):
    """What fetch gives when condition holds for it; None before that or while the program
    does not listen yet."""
    try:
        found = fetch(port)
    except OSError:
        return None
    return found if condition(found) else None


class MonitoringTest(ProgramTestCase):
    def test_documents_follow_the_readings(self):
        self.start_sim(BUS)
        port = free_tcp_port()
        self.start_app(settings_text(self.sim.link, NAMED, server_port=port))
        readings = {HALL.text: 23.5, CELLAR.text: -10.125, ATTIC.text: 21.5}

        def all_read(samples):
            return all(samples.get(("gradovik_temperature_celsius", rom, NAMES[rom])) == t
                       for rom, t in readings.items())
        samples = wait_until(lambda: once(metrics, port, all_read), 15,
                             "every reading in /metrics")
        for rom, name in NAMES.items():
            self.assertEqual(samples[("gradovik_sensor_ok", rom, name)], 1.0)
            self.assertEqual(samples[("gradovik_sensor_rom_crc_ok", rom, name)], 1.0)
            self.assertEqual(samples[("gradovik_read_errors_total", rom, name, "crc")], 0.0)
        # The cellar reads below the settings' lower limit of 0 degrees.
        cellar_alert = ("gradovik_sensor_alert", CELLAR.text, NAMES[CELLAR.text])
        samples = wait_until(lambda: once(metrics, port, lambda s: s.get(cellar_alert) == 1.0),
                             15, "the cellar's limit alert after three passes")
        for rom in (HALL.text, ATTIC.text):
            self.assertEqual(samples[("gradovik_sensor_alert", rom, NAMES[rom])], 0.0)
        self.assertEqual(samples[("gradovik_sensors_found", None, None)], 3.0)
        self.assertGreaterEqual(samples[("gradovik_passes_total", None, None)], 1.0)
        self.assertEqual(samples[("gradovik_failed_passes_total", None, None)], 0.0)
        self.assertGreater(samples[("gradovik_last_pass_duration_seconds", None, None)], 0.5)

        listed = sensors(port)
        self.assertEqual([s["name"] for s in listed], [name for _, name in NAMED])
        self.assertEqual([s["rom"] for s in listed], [rom.text for rom, _ in NAMED])
        self.assertEqual([s["type"] for s in listed], [rom.type_text for rom, _ in NAMED])
        self.assertEqual([s["temperature"] for s in listed], [23.5, -10.125, 21.5])
        self.assertEqual([s["status"] for s in listed], ["OK"] * 3)
        # The settings' limits are 0 to 30 degrees.
        self.assertEqual([s["withinLimits"] for s in listed], [True, False, True])
        self.assertEqual(len({s["connection"] for s in listed}), 2)

        # The others still answer the reset, so the removed one reads all ones: no answer,
        # no true reading.
        self.sim.send(f"remove {HALL.text}")
        hall = wait_until(lambda: once(sensors, port, lambda s: s[0]["status"] == "Нет ответа"),
                          10, "the removed sensor's all-ones read")[0]
        self.assertEqual((hall["temperature"], hall["withinLimits"]), (None, None))
        samples = metrics(port)
        self.assertNotIn(("gradovik_temperature_celsius", HALL.text, NAMES[HALL.text]), samples)
        self.assertEqual(samples[("gradovik_sensor_ok", HALL.text, NAMES[HALL.text])], 0.0)
        self.assertEqual(samples[("gradovik_temperature_celsius", ATTIC.text, NAMES[ATTIC.text])],
                         21.5)
        hall_alert = ("gradovik_sensor_alert", HALL.text, NAMES[HALL.text])
        wait_until(lambda: once(metrics, port, lambda s: s.get(hall_alert) == 2.0), 15,
                   "the removed sensor's failure alert after three passes")


if __name__ == "__main__":
    main()
