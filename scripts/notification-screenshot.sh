#!/usr/bin/env bash
# Makes docs/notification.png: gradovik under Xvfb on gradovik-sim with the dunst
# notification daemon on a session bus of its own, as a desktop user sees the alerts: one
# sensor above its upper limit, then the adapter unplugged (one notice for the others).
# Usage: scripts/notification-screenshot.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target gradovik gradovik-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

gradovik="$build/bin/gradovik" gradovik_sim="$build/sim/gradovik-sim"
# shellcheck source=/dev/null
[ -f "$build/gradovik-programs.env" ] && . "$build/gradovik-programs.env"
cp "$gradovik" "$work/"
bus="$work/bus"
"$gradovik_sim" --device "ds18b20 serial=0000C0FFEE01 temp=26.5" \
  --device "ds18b20 serial=000005C4B3A2 temp=22.5" \
  --device "ds18b20 serial=00000A1B2C3D temp=4.5 power=parasite" \
  --device "ds18s20 serial=000802D4E5F6 temp=-3.5" \
  "$bus" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "bus ready" "$work/sim.log" && break; sleep 0.05; done

mapfile -t roms < <("$gradovik_sim" --send "$bus.ctl" list | sed 's/^ok [0-9]* devices: //' |
  tr ';' '\n' | awk '{print $1}')
python3 -B - "$bus" "${roms[@]}" >"$work/Gradovik.ini" <<'PYTHON'
import sys

sys.path.insert(0, "tests/e2e")
from e2e_support import Rom, settings_text

bus, *roms = sys.argv[1:]
names = ["Котёл", "Гостиная", "Холодильник", "Улица"]
sensors = [(Rom(int(family, 16), int(serial, 16)), name)
           for (family, serial, _), name in zip((rom.split("-") for rom in roms), names)]
sys.stdout.write(settings_text(bus, sensors, server_port=18080, thermo=(1, -20, 28), log=0))
PYTHON

export SIM="$gradovik_sim" BUS="$bus" WORK="$work" OUT="$PWD/docs/notification.png"
export BOILER="${roms[0]}"
xvfb-run -a -s "-screen 0 1400x860x24" dbus-run-session -- bash -c '
  send() { "$SIM" --send "$BUS.ctl" "$@" >/dev/null; }
  dunst >"$WORK/dunst.log" 2>&1 &
  daemon=$!
  "$WORK/gradovik" >"$WORK/gradovik.log" 2>&1 &
  app=$!
  sleep 3
  send set "$BOILER" 31.5
  sleep 6
  send fault no-echo
  sleep 3
  import -window root "$OUT"
  send fault none
  kill -TERM "$app" && wait "$app"
  kill -TERM "$daemon" && wait "$daemon" || true
'
echo "screenshot: docs/notification.png"
