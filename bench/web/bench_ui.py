"""The pages under /ui/ with 100 sensors, in headless Chromium over WebDriver: how soon the
page shows its live table on loopback, how long a 30-day chart of all of them takes to fetch
and to draw (the store filled from 30 days of log), and the status page's answer times and
the program's memory with 100 browsers on the live feed (each asking for /sensors.json every
2 s, as the page does), beside the same figures without them, from the same run. Before the
pages there was nothing to open: their figures have no former value.

  bench_ui.py --gradovik PATH --sim PATH [--seconds 20]

Prints a Markdown table; asserts nothing.
"""

import argparse
import http.client
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "footprint"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from browser_test import WebDriver  # noqa: E402
from e2e_support import (FAMILY_DS18B20, Gradovik, Rom, Simulator, free_tcp_port,  # noqa: E402
                         http_get, settings_text)
from footprint import memory_kib  # noqa: E402

SENSORS = 100
DAYS = 30
STEP = 900  # a reading of each sensor every 15 minutes in the log


def write_month_of_log(path, roms, now):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\ufeff")
        for t in range(int(now) - DAYS * 86400, int(now) - 600, STEP):
            stamp = time.strftime("[%d/%m/%Y %H:%M:%S]", time.localtime(t))
            for n, rom in enumerate(roms):
                f.write(f"{stamp}  {rom.text}  —  {15 + n % 10 + (t // 3600) % 12 / 2:.1f} °C\n")


def wait(condition, limit, what):
    started = time.monotonic()
    while time.monotonic() - started < limit:
        try:
            found = condition()
            if found:
                return found
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"no {what} within {limit} s")


def page_times(port, count=200):
    """Milliseconds of each of count GETs of / over one kept-alive connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    for _ in range(count):
        started = time.perf_counter()
        connection.request("GET", "/")
        connection.getresponse().read()
        times.append((time.perf_counter() - started) * 1000)
        time.sleep(0.01)
    connection.close()
    return times


def live_feed(port, stop, answered):
    """One browser's feed: /sensors.json every 2 s on a kept-alive connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    while not stop.is_set():
        try:
            connection.request("GET", "/sensors.json")
            connection.getresponse().read()
            answered.append(1)
        except (OSError, http.client.HTTPException):
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        stop.wait(2)
    connection.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gradovik", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    e2e_support.PROGRAMS.update(gradovik=os.path.abspath(args.gradovik),
                                sim=os.path.abspath(args.sim))
    folder = tempfile.mkdtemp(prefix="gradovik-bench-ui-")
    roms = [Rom(FAMILY_DS18B20, 0x10000 + n) for n in range(SENSORS)]
    sim = Simulator(folder, "".join(f"ds18b20 serial={rom.serial:012X} temp=21.5\n"
                                    for rom in roms))
    program = Gradovik(folder)
    driver = None
    try:
        now = time.time()
        write_month_of_log(program.log_path, roms, now)
        port = free_tcp_port()
        program.write_settings(settings_text(sim.link, [(r, f"T{n}") for n, r in enumerate(roms)],
                                             server_port=port, log=1))
        program.start()
        month = (f"/history.json?rom={roms[-1].text}&from={int(now) - DAYS * 86400}"
                 f"&to={int(now)}&points=500")
        wait(lambda: http_get(port, month, timeout=5)[2].count(b'"t"') > 400, 300,
             "month in the store")

        driver = WebDriver(tempfile.mkdtemp(prefix="chromium-", dir=folder))
        driver.command("POST", "window/rect", {"width": 1200, "height": 900})
        ready = []
        for _ in range(5):
            driver.command("POST", "url", {"url": f"http://127.0.0.1:{port}/ui/"})
            mark = wait(lambda: driver.run_script(
                "const m = performance.getEntriesByName('gradovik-table')[0];"
                "return m && document.querySelectorAll('#sensors tbody tr').length === 100"
                " ? m.startTime : null;"), 30, "table")
            ready.append(mark)
        charts = []
        for _ in range(5):
            driver.run_script("state.chartTiming = null;"
                              "document.querySelector('#spans button:nth-child(5)').click();"
                              "return true;")
            timing = wait(lambda: driver.run_script(
                "const t = state.chartTiming;"
                f"return t && t.span === {DAYS * 86400} ? t : null;"), 60, "30-day chart")
            charts.append(timing)
            driver.run_script("document.querySelector('#spans button:nth-child(3)').click();"
                              "return true;")
            wait(lambda: driver.run_script(
                "const t = state.chartTiming; return t && t.span === 86400;"), 60, "day chart")
        driver.quit()
        driver = None

        quiet_times = page_times(port)
        quiet_memory = memory_kib(program.process.pid)
        stop, answered = threading.Event(), []
        feeds = [threading.Thread(target=live_feed, args=(port, stop, answered))
                 for _ in range(100)]
        for feed in feeds:
            feed.start()
        time.sleep(2)
        busy_times = page_times(port)
        time.sleep(max(0, args.seconds - 4))
        busy_memory = memory_kib(program.process.pid)
        stop.set()
        for feed in feeds:
            feed.join()

        fetch = [c["fetchMs"] for c in charts]
        drawn = [c["drawnMs"] for c in charts]
        print(f"{SENSORS} sensors on gradovik-sim, interval 1, the window program (offscreen) "
              f"serving; {DAYS} days of history imported from the log; headless Chromium, "
              "1200 px wide; medians of 5 (max beside).\n")
        print("| figure | now | before | goal |")
        print("|---|---:|---:|---:|")
        print(f"| /ui/ ready: navigation start to the table of {SENSORS} rows | "
              f"{statistics.median(ready):.0f} ms (max {max(ready):.0f}) | no /ui/ | <= 300 ms |")
        print(f"| 30-day chart of {charts[0]['lines']} sensors: fetch of their /history.json | "
              f"{statistics.median(fetch):.0f} ms (max {max(fetch):.0f}) | no /ui/ | <= 300 ms |")
        print(f"| 30-day chart of {charts[0]['lines']} sensors: fetched and drawn | "
              f"{statistics.median(drawn):.0f} ms (max {max(drawn):.0f}) | no /ui/ | <= 1000 ms |")
        print("| status page / answer, median and p99 of 200 (100 live feeds vs none) | "
              f"{statistics.median(busy_times):.2f} / {percentile(busy_times, 0.99):.2f} ms | "
              f"{statistics.median(quiet_times):.2f} / {percentile(quiet_times, 0.99):.2f} ms | "
              "held |")
        print(f"| VmRSS, VmHWM (100 live feeds vs none) | {busy_memory[0] / 1024:.1f}, "
              f"{busy_memory[1] / 1024:.1f} MiB | {quiet_memory[0] / 1024:.1f}, "
              f"{quiet_memory[1] / 1024:.1f} MiB | held |")
        print(f"| /sensors.json answers to the 100 feeds in {args.seconds - 2:.0f} s | "
              f"{len(answered)} | | |")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if program.running():
            program.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
