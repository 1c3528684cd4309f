#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*/bench_*) and prints their tables, then the
# whole program's footprint: gradovik on gradovik-sim with 10 and 100 sensors at
# interval 1, with and without the low-CPU option (bench/footprint/footprint.py), and
# gradovikd's beside the window's (bench/footprint/service_footprint.py).
#
#   scripts/bench.sh            # footprint runs of 60 s, the four in parallel
#   FOOTPRINT_SECONDS=20 FOOTPRINT_SERIAL=1 scripts/bench.sh
#
# GRADOVIK_BUILD_DIR picks the build folder (default build/). Figures only: nothing
# here passes or fails on a speed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/setup.sh

build=${GRADOVIK_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
mapfile -t benches < <(cmake --build "$build" --target help | grep -o '^bench_[A-Za-z0-9_]*' | sort -u)
echo "bench: building gradovik gradovikd gradovik-sim ${benches[*]} in $build/"
cmake --build "$build" -j "$(nproc)" --target gradovik gradovikd gradovik-sim "${benches[@]}" >/dev/null

# The build says where the programs land: it sets gradovik, gradovik_sim and gradovikd.
gradovik="" gradovik_sim="" gradovikd=""
# shellcheck source=/dev/null
. "$build/gradovik-programs.env"

echo
echo "Machine: $(nproc) cores, $(uname -sr), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
for name in "${benches[@]}"; do
  program=$(find "$build/bench" -type f -perm -u+x -name "$name" | head -n 1)
  echo
  echo "## $name"
  echo
  "$program"
done

echo
echo "## footprint of gradovik"
echo
serial=()
[ -z "${FOOTPRINT_SERIAL:-}" ] || serial=(--serial)
python3 bench/footprint/footprint.py --gradovik "$gradovik" --sim "$gradovik_sim" \
  --seconds "${FOOTPRINT_SECONDS:-60}" "${serial[@]}"

echo
echo "## footprint of gradovikd beside gradovik"
echo
python3 bench/footprint/service_footprint.py --gradovikd "$gradovikd" --gradovik "$gradovik" \
  --sim "$gradovik_sim" --seconds "${FOOTPRINT_SECONDS:-60}"

echo
echo "## the pages under /ui/ with 100 sensors"
echo
python3 bench/web/bench_ui.py --gradovik "$gradovik" --sim "$gradovik_sim"
