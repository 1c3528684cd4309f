"""The service beside the window program, from the same run: gradovikd and gradovik
(offscreen) each monitoring 100 sensors of gradovik-sim at interval 1 with a day of history
seeded from the log, and each with no bus at all (a port that does not exist) and the web
server on. Per program: the resident memory (VmRSS at the end, VmHWM the peak) and the CPU
use (utime + stime from /proc/PID/stat) over the measuring window.

  service_footprint.py --gradovikd PATH --gradovik PATH --sim PATH [--seconds 30]

The day of history: every minute of the last 23 hours and one reading every 3 s of the last
hour for each sensor, some 13 MB of log (the history is seeded from its last 16 MiB). The
four runs go one after the other. Prints a Markdown table; asserts nothing.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from e2e_support import (FAMILY_DS18B20, Gradovik, Rom, Simulator, free_tcp_port,  # noqa: E402
                         http_get, page_rows, settings_text)
from footprint import cpu_seconds, memory_kib  # noqa: E402
from service_test import Service  # noqa: E402

SENSORS = 100


def write_day_of_log(path, roms, now):
    """A day of readings in the log's own form, oldest first."""
    times = list(range(int(now) - 24 * 3600, int(now) - 3600, 60))
    times += list(range(int(now) - 3600, int(now), 3))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\ufeff")
        for t in times:
            stamp = time.strftime("[%d/%m/%Y %H:%M:%S]", time.localtime(t))
            for n, rom in enumerate(roms):
                f.write(f"{stamp}  {rom.text}  —  {20 + n % 10 + (t // 60) % 7 / 10:.1f} °C\n")
    return len(times) * len(roms)


def wait_for_page(port, program, condition, limit=60):
    started = time.monotonic()
    while time.monotonic() - started < limit:
        try:
            status, _, body = http_get(port, "/", timeout=1)
            if status == 200 and condition(page_rows(body)):
                return
        except OSError:
            pass
        if not program.running():
            raise RuntimeError("the program ended early")
        time.sleep(0.05)
    raise RuntimeError("the status page did not get there within a minute")


def measure(program, seconds):
    pid = program.process.pid
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    rss, hwm = memory_kib(pid)
    return {"cpu": 100 * (cpu1 - cpu0) / (t1 - t0), "rss": rss, "hwm": hwm}


def run(make_program, with_bus, seconds):
    folder = tempfile.mkdtemp(prefix="gradovik-service-footprint-")
    sim = None
    try:
        program = make_program(folder)
        port = free_tcp_port()
        roms = [Rom(FAMILY_DS18B20, 0x10000 + n) for n in range(SENSORS)]
        if with_bus:
            sim = Simulator(folder, "".join(f"ds18b20 serial={rom.serial:012X} temp=21.5\n"
                                            for rom in roms))
            write_day_of_log(program.log_path, roms, time.time())
            link = sim.link
        else:
            link = os.path.join(folder, "no-such-port")
        program.write_settings(settings_text(link, [(rom, f"T{n}") for n, rom in enumerate(roms)],
                                             server_port=port, log=1))
        program.start()
        if with_bus:
            wait_for_page(port, program, lambda rows: all(v.endswith("°C") for _, v in rows))
        else:
            wait_for_page(port, program, lambda rows: len(rows) == SENSORS)
        return measure(program, seconds)
    finally:
        if program.running():
            program.stop()
        if sim is not None:
            sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gradovikd", required=True)
    parser.add_argument("--gradovik", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    e2e_support.PROGRAMS.update(sim=os.path.abspath(args.sim))

    def program(name, binary, make):
        def made(folder):
            e2e_support.PROGRAMS["gradovik"] = os.path.abspath(binary)
            return make(folder)
        return name, made
    programs = [program("gradovikd", args.gradovikd, Service),
                program("gradovik (window, offscreen)", args.gradovik, Gradovik)]
    print(f"{SENSORS} sensors named in the settings, interval 1, logging and web server on; "
          f"{args.seconds:.0f} s measured per run, one run after the other:\n")
    print("| program | bus | VmRSS MiB | VmHWM MiB | CPU % of a core |")
    print("|---|---|---:|---:|---:|")
    for with_bus, what in ((True, f"{SENSORS} sensors, a day of history"), (False, "none")):
        for name, make in programs:
            r = run(make, with_bus, args.seconds)
            print(f"| {name} | {what} | {r['rss'] / 1024:.1f} | {r['hwm'] / 1024:.1f} "
                  f"| {r['cpu']:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
