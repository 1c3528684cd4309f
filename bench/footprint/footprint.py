"""The whole program's footprint: gradovik (offscreen) monitoring 10 and 100 sensors of
gradovik-sim at interval 1, with and without the low-CPU option. Per run: the start-up
time to the first reading on the status page and in the log, then, over the measuring
window, the CPU use (utime + stime from /proc/PID/stat) and the resident memory (VmRSS at
the end, VmHWM the peak) of gradovik, and the simulator's CPU beside it.

  footprint.py --gradovik PATH --sim PATH [--seconds 60] [--serial]

The runs go in parallel unless --serial is given. Prints a Markdown table; asserts nothing.
"""

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from e2e_support import (FAMILY_DS18B20, Gradovik, Rom, Simulator, free_tcp_port,  # noqa: E402
                         http_get, page_rows, settings_text)

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # fields 14 and 15 of the line


def memory_kib(pid):
    """VmRSS and VmHWM in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def seconds_until(condition, app, port, started, limit=60):
    """Seconds from the start until condition(status, rows) holds for the status page."""
    while time.monotonic() - started < limit:
        try:
            status, _, body = http_get(port, "/", timeout=1)
            if condition(status, page_rows(body)):
                return time.monotonic() - started
        except OSError:
            pass
        if not app.running():
            raise RuntimeError("gradovik ended early")
        time.sleep(0.005)
    raise RuntimeError("the status page did not get there within a minute")


def run(sensors, low_cpu, seconds, results):
    folder = tempfile.mkdtemp(prefix=f"gradovik-footprint-{sensors}-{low_cpu}-")
    roms = [Rom(FAMILY_DS18B20, 0x10000 + n) for n in range(sensors)]
    config = "".join(f"ds18b20 serial={rom.serial:012X} temp={20 + n % 10}.5\n"
                     for n, rom in enumerate(roms))
    sim = Simulator(folder, config)
    app = Gradovik(folder)
    port = free_tcp_port()
    app.write_settings(settings_text(sim.link, [(rom, f"T{n}") for n, rom in enumerate(roms)],
                                     server_port=port, low_cpu=int(low_cpu), log=1))
    try:
        started = time.monotonic()
        app.start()
        page_up = seconds_until(lambda status, _: status == 200, app, port, started)
        first = seconds_until(lambda _, rows: any(v.endswith("°C") for _, v in rows), app,
                              port, started)
        cpu0, sim0, t0 = cpu_seconds(app.process.pid), cpu_seconds(sim.process.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, sim1, t1 = cpu_seconds(app.process.pid), cpu_seconds(sim.process.pid), time.monotonic()
        rss, hwm = memory_kib(app.process.pid)
        lines = app.log_lines().count(b"\n")
        results.append({
            "sensors": sensors, "low_cpu": low_cpu, "page_up": page_up, "first": first,
            "cpu": 100 * (cpu1 - cpu0) / (t1 - t0), "sim_cpu": 100 * (sim1 - sim0) / (t1 - t0),
            "rss": rss, "hwm": hwm, "passes": lines / sensors,
        })
    finally:
        if app.running():
            app.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gradovik", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--serial", action="store_true", help="one run after the other")
    args = parser.parse_args()
    e2e_support.PROGRAMS.update(gradovik=os.path.abspath(args.gradovik),
                                sim=os.path.abspath(args.sim))

    cases = [(n, low) for n in (10, 100) for low in (False, True)]
    results = []
    threads = [threading.Thread(target=run, args=(n, low, args.seconds, results))
               for n, low in cases]
    for thread in threads:
        thread.start()
        if args.serial:
            thread.join()
    for thread in threads:
        thread.join()

    mode = "one after the other" if args.serial else f"{len(cases)} runs in parallel"
    print(f"gradovik on gradovik-sim, interval 1, offscreen, logging on; "
          f"{args.seconds:.0f} s measured per run, {mode}:\n")
    print("| sensors | low CPU | page served s | first reading s | gradovik CPU % "
          "| VmRSS MiB | VmHWM MiB | passes logged | sim CPU % |")
    print("|---:|:---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in sorted(results, key=lambda r: (r["sensors"], r["low_cpu"])):
        print(f"| {r['sensors']} | {'on' if r['low_cpu'] else 'off'} | {r['page_up']:.2f} "
              f"| {r['first']:.2f} "
              f"| {r['cpu']:.2f} | {r['rss'] / 1024:.1f} | {r['hwm'] / 1024:.1f} "
              f"| {r['passes']:.0f} | {r['sim_cpu']:.2f} |")
    if len(results) != len(cases):
        print(f"\n{len(cases) - len(results)} run(s) failed; see the messages above")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
