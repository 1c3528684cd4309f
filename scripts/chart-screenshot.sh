#!/usr/bin/env bash
# Makes docs/chart.png: gradovik under Xvfb on the demo bus (scripts/demo-bus.conf), its
# history seeded from a demo log of the last 24 hours, with the chart of every sensor opened
# from the menu "Вид".  Usage: scripts/chart-screenshot.sh [BUILD_DIR]   (default: build)
# shellcheck source=scripts/screenshot-common.sh
. "$(dirname "$0")/screenshot-common.sh"
start_sim_with --config scripts/demo-bus.conf

# The demo settings, and a log of the day before: a reading every 2 s of each sensor, each
# curve ending at the bus's own value; the cellar was off the bus for an hour and a half.
python3 -B - "$work" <<'EOF'
import math, sys, time

sys.path.insert(0, "tests/e2e")
from e2e_support import demo_sensors, settings_text

work = sys.argv[1]
sensors = demo_sensors("scripts/demo-bus.conf")
with open(f"{work}/Gradovik.ini", "w", encoding="utf-8") as ini:
    ini.write(settings_text(f"{work}/bus", sensors, thermo=(1, -10, 28)))

day, now = 86400, int(time.time())
def boiler(t):  # heats from 24 to 32 °C for two hours, cools for one
    phase = (t % 10800) / 3600
    return 24 + 4 * phase if phase < 2 else 32 - 8 * (phase - 2)
curves = {
    "Гостиная": lambda t: 22.5 + 1.5 * math.sin(2 * math.pi * (t - now) / day),
    "Холодильник": lambda t: 4.5 + 1.0 * math.sin(2 * math.pi * (t - now) / 2400),
    "Улица": lambda t: -3.5 + 4 * math.sin(2 * math.pi * (t - now) / day),
    "Котёл": boiler,
    "Подвал": lambda t: 12 + 0.3 * math.sin(2 * math.pi * (t - now) / day),
}
with open(f"{work}/DS18B20_Gradovik.log", "w", encoding="utf-8", newline="\n") as log:
    log.write("\ufeff")
    for t in range(now - day, now - 60, 2):
        stamp = time.strftime("[%d/%m/%Y %H:%M:%S]  ", time.localtime(t))
        for rom, name in sensors:
            if name == "Подвал" and 6 * 3600 < now - t < 7.5 * 3600:
                continue
            step = 0.5 if rom.family == 0x10 else 0.0625
            value = round(curves[name](t) / step) * step
            log.write(f"{stamp}{rom.text}  —  {value:.1f} °C\n")
EOF

export WORK="$work" OUT="$PWD/docs/chart.png"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$WORK/gradovik" >"$WORK/gradovik.log" 2>&1 &
  app=$!
  sleep 4
  main=$(xdotool search --name "^DS18B20 Gradovik v1.3$" | head -n 1)
  # "Вид" is the third menu of the bar (at x 127 with the DejaVu fonts of Xvfb); its one
  # item opens the chart of every sensor.
  xdotool mousemove --window "$main" 127 8 click 1
  sleep 1
  xdotool key Down Return
  chart=
  for _ in $(seq 50); do
    chart=$(xdotool search --name "^График — все датчики$" | head -n 1) && [ -n "$chart" ] && break
    sleep 0.2
  done
  [ -n "$chart" ] || { echo "chart-screenshot: the chart did not open" >&2; kill -TERM "$app"; exit 1; }
  sleep 3
  import -window "$chart" "$OUT"
  kill -TERM "$app"
  wait "$app"
'
echo "screenshot: docs/chart.png"
