#!/usr/bin/env bash
# Makes docs/screenshot.png: gradovik under Xvfb on gradovik-sim, with four sensors in
# different states: one OK, one above the upper limit, one not found, one with a damaged
# scratchpad CRC.  Usage: scripts/screenshot.sh [BUILD_DIR]   (default: build)
# shellcheck source=scripts/screenshot-common.sh
. "$(dirname "$0")/screenshot-common.sh"

start_sim "ds18b20 serial=0000000005C4B3A2 temp=21.5" \
  "ds18b20 serial=000000A0B1C2 temp=35.2" \
  "ds18s20 serial=000000123456 temp=4.5 power=parasite absent" \
  "ds18b20 serial=000000000077 temp=19 crc"
write_settings 1,0,30 "Кухня" "Улица" "Веранда" "Подвал"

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
