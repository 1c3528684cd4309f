#!/usr/bin/env bash
# Makes docs/screenshot.png: gradovik under Xvfb on gradovik-sim, with four sensors in
# different states: one OK, one above the upper limit, one not found, one with a damaged
# scratchpad CRC.  Usage: scripts/screenshot.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# shellcheck source=scripts/screenshot-setup.sh
. scripts/screenshot-setup.sh
sim=$gradovik_sim
bus="$work/bus"
"$sim" --device "ds18b20 serial=0000000005C4B3A2 temp=21.5" \
  --device "ds18b20 serial=000000A0B1C2 temp=35.2" \
  --device "ds18s20 serial=000000123456 temp=4.5 power=parasite absent" \
  --device "ds18b20 serial=000000000077 temp=19 crc" \
  "$bus" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "bus ready" "$work/sim.log" && break; sleep 0.05; done
send() { "$sim" --send "$bus.ctl" "$@" >/dev/null; }

# The settings file names the four sensors, in the form the end-to-end tests write.
mapfile -t roms < <("$sim" --send "$bus.ctl" list | sed 's/^ok [0-9]* devices: //' |
  tr ';' '\n' | awk '{print $1}')
python3 -B - "$bus" "${roms[@]}" >"$work/Gradovik.ini" <<'EOF'
import sys

sys.path.insert(0, "tests/e2e")
from e2e_support import Rom, settings_text

bus, *roms = sys.argv[1:]
names = ["Кухня", "Улица", "Веранда", "Подвал"]
sensors = [(Rom(int(family, 16), int(serial, 16)), name)
           for (family, serial, _), name in zip((rom.split("-") for rom in roms), names)]
sys.stdout.write(settings_text(bus, sensors, server_port=18080, thermo=(1, 0, 30), log=0))
EOF

export SIM="$sim" BUS="$bus" WORK="$work" OUT="$PWD/docs/screenshot.png"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  send() { "$SIM" --send "$BUS.ctl" "$@" >/dev/null; }
  "$WORK/gradovik" >"$WORK/gradovik.log" 2>&1 &
  app=$!
  sleep 3
  # A few failed passes make the worker search the bus again: the absent sensor is then
  # missing from its list and shows as not found.
  send fault no-echo
  sleep 4
  send fault none
  sleep 6
  import -window "DS18B20 Gradovik v1.3" "$OUT"
  kill -TERM "$app"
  wait "$app"
'
echo "screenshot: docs/screenshot.png"
