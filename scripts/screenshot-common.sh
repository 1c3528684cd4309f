#!/usr/bin/env bash
# Sourced by the screenshot scripts, with their BUILD_DIR (default: build) as $1: builds
# gradovik and gradovik-sim, copies gradovik into a work folder that goes at exit, and
# gives start_sim and write_settings. Sets work, sim, bus and, after write_settings, roms.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
cmake --build "$build" --target gradovik gradovik-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Where the build put the two programs (written by the build when the GUI is on).
gradovik="$build/bin/gradovik" gradovik_sim="$build/sim/gradovik-sim"
# shellcheck source=/dev/null
[ -f "$build/gradovik-programs.env" ] && . "$build/gradovik-programs.env"
cp "$gradovik" "$work/"
sim=$gradovik_sim
bus="$work/bus"

# start_sim_with OPTION...: gradovik-sim on $bus with these options; ready when it returns.
start_sim_with() {
  "$sim" "$@" "$bus" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do grep -q "bus ready" "$work/sim.log" && break; sleep 0.05; done
}

# start_sim DEVICE...: the same with these config lines.
start_sim() {
  local device args=()
  for device in "$@"; do args+=(--device "$device"); done
  start_sim_with "${args[@]}"
}

# write_settings ON,MIN,MAX NAME...: $work/Gradovik.ini in the form the end-to-end tests
# write, naming the sensors of the bus in its order, with these limits and the web server.
write_settings() {
  local thermo=$1
  shift
  mapfile -t roms < <("$sim" --send "$bus.ctl" list | sed 's/^ok [0-9]* devices: //' |
    tr ';' '\n' | awk '{print $1}')
  python3 -B - "$bus" "$thermo" "$@" -- "${roms[@]}" >"$work/Gradovik.ini" <<'PYTHON'
import sys

sys.path.insert(0, "tests/e2e")
from e2e_support import Rom, settings_text

bus, thermo, *rest = sys.argv[1:]
names, roms = rest[:rest.index("--")], rest[rest.index("--") + 1:]
sensors = [(Rom(int(family, 16), int(serial, 16)), name)
           for (family, serial, _), name in zip((rom.split("-") for rom in roms), names)]
limits = tuple(int(value) for value in thermo.split(","))
sys.stdout.write(settings_text(bus, sensors, server_port=18080, thermo=limits, log=0))
PYTHON
}
