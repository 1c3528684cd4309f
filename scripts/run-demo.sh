#!/usr/bin/env bash
# Builds Gradovik and runs it on a virtual 1-Wire bus of five sensors (gradovik-sim on a
# pseudo-terminal, configured by scripts/demo-bus.conf). Writes a Gradovik.ini for that bus
# next to the program when there is none yet. Without a display the window runs under
# Xvfb. Ctrl+C ends gradovik (which saves its settings), then the simulator.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/setup.sh

# GRADOVIK_BUILD_DIR picks another build folder (default build/).
build=${GRADOVIK_BUILD_DIR:-build}
echo "demo: building gradovik and gradovik-sim in $build/"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target gradovik gradovik-sim

# The build says where the two programs land: it sets gradovik and gradovik_sim.
gradovik="" gradovik_sim=""
# shellcheck source=/dev/null
. "$build/gradovik-programs.env"
if [ ! -x "$gradovik" ] || [ ! -x "$gradovik_sim" ]; then
  echo "demo: programs not built" >&2
  exit 1
fi

run_dir=$(cd "$build" && pwd)/demo
mkdir -p "$run_dir"
link=$run_dir/tty-demo-bus
control=$run_dir/bus.ctl
# A Unix socket path has room for 107 bytes only.
[ ${#control} -le 100 ] || control=$(mktemp -u /tmp/gradovik-demo-XXXXXX.ctl)
ini=$(dirname "$gradovik")/Gradovik.ini

gradovik_pid="" sim_pid="" xvfb_pid=""

# Signals a process and waits up to five seconds for it; kills it after that.
# shellcheck disable=SC2317  # reached from the EXIT trap
stop_process() {
  local pid=$1 name=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo: $name does not end, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317
stop_all() {
  trap - INT TERM
  # gradovik first, so that its worker ends on a live bus and it saves its settings.
  stop_process "$gradovik_pid" gradovik
  stop_process "$sim_pid" gradovik-sim
  stop_process "$xvfb_pid" Xvfb
  [ -z "$gradovik_pid" ] || echo "demo: stopped; settings saved in $ini"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to ten seconds for a command to succeed while process pid lives.
wait_for() {
  local pid=$1
  shift
  for _ in $(seq 100); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The children get sessions of their own: the terminal's Ctrl+C reaches only this
# script, which then ends them in order.
setsid "$gradovik_sim" --config scripts/demo-bus.conf --control "$control" "$link" \
  >"$run_dir/gradovik-sim.log" 2>&1 </dev/null &
sim_pid=$!
if ! wait_for "$sim_pid" grep -q "bus ready" "$run_dir/gradovik-sim.log"; then
  echo "demo: gradovik-sim did not start:" >&2
  cat "$run_dir/gradovik-sim.log" >&2
  exit 1
fi
echo "demo: virtual bus at $link (control: $gradovik_sim --send $control list)"

# A TCP port that is free now: 8080 when it is, otherwise one the kernel picks.
free_port() {
  python3 -c '
import socket
for port in (8080, 0):
    with socket.socket() as s:
        try:
            s.bind(("", port))
        except OSError:
            continue
        print(s.getsockname()[1])
        break'
}

# A Gradovik.ini for the demo bus, in the form the end-to-end tests write: names and own
# limits from the "name:" and "limits:" comments of the config, in its order.
write_demo_settings() {
  python3 -B - "$link" "$1" scripts/demo-bus.conf >"$ini" <<'EOF'
import sys

sys.path.insert(0, "tests/e2e")
from e2e_support import demo_limits, demo_sensors, settings_text

link, web_port, config = sys.argv[1:]
sys.stdout.write(settings_text(link, demo_sensors(config), server_port=int(web_port),
                               thermo=(1, -10, 28), limits=demo_limits(config)))
EOF
}

# One value of a settings file: key in group ("" for the keys before the first group).
ini_value() {
  sed 's/^\xEF\xBB\xBF//' "$ini" | awk -v group="$1" -v key="$2" '
    /^\[.*\]$/ { current = substr($0, 2, length($0) - 2); next }
    current == group && $1 == key && $2 == "=" { sub(/^[^=]*= ?/, ""); print; exit }'
}

if [ -e "$ini" ]; then
  echo "demo: using the existing $ini"
  if [ "$(ini_value "" Port)" != "$link" ]; then
    echo "demo: note: it names the port '$(ini_value "" Port)', not the virtual bus;" \
      "delete it to get the demo settings"
  fi
else
  write_demo_settings "$(free_port)"
  echo "demo: wrote $ini for the virtual bus"
fi

if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number and writes it to the descriptor it is given.
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 \
    3>"$run_dir/xvfb.display" >"$run_dir/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  if ! wait_for "$xvfb_pid" test -s "$run_dir/xvfb.display"; then
    echo "demo: Xvfb did not start:" >&2
    cat "$run_dir/xvfb.log" >&2
    exit 1
  fi
  DISPLAY=":$(tr -d '\n' <"$run_dir/xvfb.display")"
  export DISPLAY
  echo "demo: no display found: the window runs under Xvfb on $DISPLAY"
fi

setsid "$gradovik" >"$run_dir/gradovik.log" 2>&1 </dev/null &
gradovik_pid=$!
echo "demo: gradovik started ($gradovik)"

if [ "$(ini_value Server Enable)" = "0" ]; then
  echo "demo: the web server is off in $ini ([Server] Enable = 0)"
else
  address="http://localhost:$(ini_value Server Port)/"
  if wait_for "$gradovik_pid" curl -sf -o /dev/null "$address"; then
    echo "demo: status page at $address"
  else
    echo "demo: the status page at $address does not answer (see status bar field 1)"
  fi
fi
echo "demo: press Ctrl+C to stop"

status=0
wait "$gradovik_pid" || status=$?
gradovik_pid=""
echo "demo: gradovik ended (exit status $status)"
exit "$status"
