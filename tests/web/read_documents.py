"""Reads a /metrics document with the Prometheus client library's own parser and a
/sensors.json document with Python's json, and prints what they hold, one sample or
sensor a line, every text as the hex of its UTF-8 bytes:

    sample <name> <rom> <name label> <bus label> <value> [<kind label>]
    sensor <rom> <name> <type> <connection> <status> <temperature> <withinLimits> <romCrcOk>
           <errors, keys sorted>
"""

import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def hex_text(text):
    return text.encode("utf-8").hex() or "-"


def main(metrics_path, sensors_path):
    with open(metrics_path, "rb") as f:
        metrics = f.read().decode("utf-8")
    for family in text_string_to_metric_families(metrics):
        for sample in family.samples:
            kind = [sample.labels["kind"]] if "kind" in sample.labels else []
            print("sample", sample.name, hex_text(sample.labels.get("rom", "")),
                  hex_text(sample.labels.get("name", "")), sample.labels.get("bus", "-"),
                  repr(sample.value), *kind)
    with open(sensors_path, "rb") as f:
        sensors = json.loads(f.read().decode("utf-8"))
    for sensor in sensors:
        texts = [hex_text(sensor[key]) for key in ("rom", "name", "type", "connection", "status")]
        print("sensor", *texts, json.dumps(sensor["temperature"]),
              json.dumps(sensor["withinLimits"]), json.dumps(sensor["romCrcOk"]),
              json.dumps(sensor["errors"], sort_keys=True, separators=(",", ":")))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
