#!/usr/bin/env bash
# Makes docs/notification.png: gradovik under Xvfb on gradovik-sim with the dunst
# notification daemon on a session bus of its own, as a desktop user sees the alerts: one
# sensor above its upper limit, then the adapter unplugged (one notice for the others).
# Usage: scripts/notification-screenshot.sh [BUILD_DIR]   (default: build)
# shellcheck source=scripts/screenshot-common.sh
. "$(dirname "$0")/screenshot-common.sh"

start_sim "ds18b20 serial=0000C0FFEE01 temp=26.5" \
  "ds18b20 serial=000005C4B3A2 temp=22.5" \
  "ds18b20 serial=00000A1B2C3D temp=4.5 power=parasite" \
  "ds18s20 serial=000802D4E5F6 temp=-3.5"
write_settings 1,-20,28 "Котёл" "Гостиная" "Холодильник" "Улица"

export SIM="$sim" BUS="$bus" WORK="$work" OUT="$PWD/docs/notification.png" BOILER="${roms[0]}"
# The window in the middle, the notices at the top right beside it.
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
