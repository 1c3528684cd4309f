#!/usr/bin/env bash
# Makes the chart's screenshots: gradovik under Xvfb, its history seeded from a made-up log
# of the last 24 hours, with the chart of every sensor opened from the menu "Вид".
#   docs/chart.png         the demo bus (scripts/demo-bus.conf), the mouse over the plot
#                          reading the values off it;
#   docs/chart-picked.png  a bus of 24 thermometers, three lines picked in the legend and
#                          the mouse over one of their entries.
# Usage: scripts/chart-screenshot.sh [BUILD_DIR]   (default: build)
# shellcheck source=scripts/screenshot-common.sh
. "$(dirname "$0")/screenshot-common.sh"

# The 24 rooms of a house: a config for gradovik-sim with the names the log uses.
python3 -B - "$work/house.conf" <<'EOF'
import sys

rooms = ["Прихожая", "Кухня", "Гостиная", "Спальня", "Детская", "Кабинет", "Ванная", "Санузел",
         "Кладовая", "Гардероб", "Мансарда", "Чердак", "Цоколь", "Котельная", "Гараж",
         "Мастерская", "Веранда", "Терраса", "Баня", "Парилка", "Теплица", "Сарай",
         "Беседка", "Погреб"]
with open(sys.argv[1], "w", encoding="utf-8") as config:
    for n, room in enumerate(rooms):
        config.write(f"ds18b20 serial={0xA000 + n:012X} temp={16 + n % 9} power=external"
                     f"   # name: {room}\n")
EOF

# write_demo CONFIG: the settings naming the sensors of CONFIG, and a log of the day before:
# each curve ending at the bus's own value; the demo cellar was off the bus for an hour and
# a half.
write_demo() {
  python3 -B - "$work" "$1" <<'EOF'
import math, sys, time

sys.path.insert(0, "tests/e2e")
from e2e_support import demo_sensors, settings_text

work, config = sys.argv[1:]
sensors = demo_sensors(config)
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
def room(n):  # each room its own day around its own level, ending at the bus's value
    return lambda t: (16 + n % 9 + 1.5 * math.sin(2 * math.pi * (t - now) / day)
                      + 0.7 * math.sin(2 * math.pi * (t - now) * (n % 5 + 2) / day))
# A reading every 2 s of the few demo sensors, every 20 s of a house full of them: a day of
# either fits the tail of the log that the start reads.
every = 2 if len(sensors) < 10 else 20
with open(f"{work}/DS18B20_Gradovik.log", "w", encoding="utf-8", newline="\n") as log:
    log.write("\ufeff")
    for t in range(now - day, now - 60, every):
        stamp = time.strftime("[%d/%m/%Y %H:%M:%S]  ", time.localtime(t))
        for n, (rom, name) in enumerate(sensors):
            if name == "Подвал" and 6 * 3600 < now - t < 7.5 * 3600:
                continue
            step = 0.5 if rom.family == 0x10 else 0.0625
            value = round(curves.get(name, room(n))(t) / step) * step
            log.write(f"{stamp}{rom.text}  —  {value:.1f} °C\n")
EOF
}

# shoot OUT ACTIONS: starts gradovik under Xvfb, opens the chart of every sensor, runs the
# shell commands ACTIONS with $chart the chart's window (its top left at $x,$y), then takes
# the screen's part under the chart window (tool tips included) into OUT.
shoot() {
  export WORK="$work" OUT="$1" ACTIONS="$2"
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
    xdotool windowmove "$chart" 0 0
    sleep 3
    eval "$(xdotool getwindowgeometry --shell "$chart")"
    x=$X y=$Y
    eval "$ACTIONS"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$OUT"
    kill -TERM "$app"
    wait "$app"
  '
}

start_sim_with --config scripts/demo-bus.conf
write_demo scripts/demo-bus.conf
# The mouse on the plot at two thirds of the day: the readout of every sensor there.
shoot "$PWD/docs/chart.png" '
  xdotool mousemove $((x + 480)) $((y + 200)); sleep 0.3
  xdotool mousemove $((x + 484)) $((y + 202)); sleep 2'
kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true

start_sim_with --config "$work/house.conf"
write_demo "$work/house.conf"
# Entries are two lines high: row n of the legend is centred at 55 + 32 n. A double click
# on the kitchen shows it alone, clicks add the basement and the garage, and the mouse rests
# on the basement: its line on top, the others faded.
shoot "$PWD/docs/chart-picked.png" '
  row() { echo $((y + 55 + 32 * $1)); }
  lx=$((x + WIDTH - 100))
  xdotool mousemove "$lx" "$(row 1)" click --repeat 2 --delay 80 1; sleep 0.5
  xdotool mousemove "$lx" "$(row 12)" click 1; sleep 0.5
  xdotool mousemove "$lx" "$(row 14)" click 1; sleep 0.5
  xdotool mousemove "$lx" "$(row 12)"; sleep 0.3
  xdotool mousemove "$lx" "$(( $(row 12) + 2 ))"; sleep 0.4'
echo "screenshots: docs/chart.png docs/chart-picked.png"
