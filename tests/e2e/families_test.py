"""Every family the program knows on one simulated bus, read by the real program, the
window's or the service (whichever --gradovik names): /sensors.json gives each its type and
reading as its datasheet has them, a MAX31850's cold junction and faults, a clone's verdict,
and a device of another family only its type, with no reading."""

import json

from e2e_support import (ProgramTestCase, Rom, free_tcp_port, http_get, main, settings_text,
                         wait_until)
from service_test import Service, ServiceTestCase

B20 = Rom(0x28, 0x0000000B0001)
CLONE = Rom(0x28, 0x01145561AA3C)  # the ROM pattern of the common clones
S20 = Rom(0x10, 0x000801234567)
D1822 = Rom(0x22, 0x000000220001)
D1825 = Rom(0x3B, 0x000000250001)
TC = Rom(0x3B, 0x000000310001)
TC_OPEN = Rom(0x3B, 0x000000310002)
EA00 = Rom(0x42, 0x000000420001)
SWITCH = Rom(0x05, 0x000000000005)

BUS = (f"ds18b20 serial={B20.serial:012X} temp=21.0625\n"
       f"ds18b20 serial={CLONE.serial:012X} temp=22.5 clone=fixed-byte6 conversion=slow\n"
       f"ds18s20 serial={S20.serial:012X} temp=15.6875\n"
       f"ds1822 serial={D1822.serial:012X} temp=-10.125\n"
       f"ds1825 serial={D1825.serial:012X} temp=30.0625 pins=5\n"
       f"max31850 serial={TC.serial:012X} temp=500.25 cold=24.5 conversion=75\n"
       f"max31850 serial={TC_OPEN.serial:012X} temp=20 cold=24.5 tc-fault=open conversion=75\n"
       f"ds28ea00 serial={EA00.serial:012X} temp=-40\n"
       f"device family=05 serial={SWITCH.serial:012X}\n")

# rom: (type, connection, temperature, status, cold junction, genuine)
EXPECTED = {
    B20.text: ("DS18B20", "3 вывода", 21.0625, "OK", None, None),
    CLONE.text: ("DS18B20", "3 вывода", 22.5, "OK", None, False),
    S20.text: ("DS1820 / DS18S20", "3 вывода", 15.6875, "OK", None, None),
    D1822.text: ("DS1822", "3 вывода", -10.125, "OK", None, None),
    D1825.text: ("DS1825", "3 вывода", 30.0625, "OK", None, None),
    TC.text: ("MAX31850", "3 вывода", 500.25, "OK", 24.5, None),
    TC_OPEN.text: ("MAX31850", "3 вывода", None, "Термопара не подключена", 24.5, None),
    EA00.text: ("DS28EA00", "3 вывода", -40, "OK", None, None),
    SWITCH.text: ("Устройство, семейство 05", "", None, "", None, None),
}
NAMED = [(Rom(int(text[:2], 16), int(text[3:15], 16)), f"Датчик {n}")
         for n, text in enumerate(EXPECTED, start=1)]


def settings(link, port):
    """Every sensor named, the DS18S20 read to 1/16 °C."""
    return settings_text(link, NAMED, server_port=port).replace(
        "Invert = 0\n", "Invert = 0\nDS18S20Extended = 1\n")


class FamiliesCheck:
    def check_every_family(self, port):
        def read():
            try:
                status, _, body = http_get(port, "/sensors.json")
            except OSError:
                return None
            if status != 200:
                return None
            listed = {s["rom"]: s for s in json.loads(body.decode("utf-8"))}
            done = len(listed) == len(EXPECTED) and all(
                s["status"] == EXPECTED[rom][3] and (s["temperature"] is not None) ==
                (EXPECTED[rom][2] is not None) for rom, s in listed.items() if rom in EXPECTED)
            return listed if done else None
        listed = wait_until(read, 20, "every family read or named in /sensors.json")
        for rom, (kind, connection, celsius, status, cold, genuine) in EXPECTED.items():
            with self.subTest(rom=rom, type=kind):
                got = listed[rom]
                self.assertEqual(got["type"], kind)
                self.assertEqual(got["connection"], connection)
                self.assertEqual(got["temperature"], celsius)
                self.assertEqual(got["status"], status)
                self.assertEqual(got["coldJunction"], cold)
                self.assertEqual(got["genuine"], genuine, got["genuineReason"])


class WindowFamiliesTest(ProgramTestCase, FamiliesCheck):
    def test_every_family_is_read_or_named(self):
        self.start_sim(BUS)
        port = free_tcp_port()
        self.start_app(settings(self.sim.link, port))
        self.check_every_family(port)


class ServiceFamiliesTest(ServiceTestCase, FamiliesCheck):
    def test_every_family_is_read_or_named(self):
        self.start_sim(BUS)
        self.port = free_tcp_port()
        self.service = Service(self.folder, self.notify.path)
        self.service.write_settings(settings(self.sim.link, self.port))
        self.service.start()
        self.check_every_family(self.port)


if __name__ == "__main__":
    main()
