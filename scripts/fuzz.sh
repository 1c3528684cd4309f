#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) into
# build-fuzz and runs each of them for N seconds, all three at once.
#
#   scripts/fuzz.sh        5 seconds per target (the quick run of the test command)
#   scripts/fuzz.sh 300    a longer search
#
# Each target starts from a copy of its committed seed corpus in tests/fuzz/corpus, so the
# committed corpus never grows. A crash, leak, timeout (2 s per input) or a run over
# 2 GB makes the script fail; the offending inputs are kept in build-fuzz/findings/.
# Replay one with: build-fuzz/tests/fuzz/<target> build-fuzz/findings/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi
targets=(fuzz_http fuzz_settings fuzz_link)
jobs=${GRADOVIK_JOBS:-$(nproc)}

scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGRADOVIK_FUZZ=ON -DGRADOVIK_BENCH=OFF -DGRADOVIK_GUI=OFF -DGRADOVIK_SANITIZE=address >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$root/build-fuzz/findings
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

declare -A pids
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  cp tests/fuzz/corpus/$target/* "$work/$target/"
  # Paths are absolute: fuzz_settings works in a directory of its own.
  build-fuzz/tests/fuzz/$target -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/$target" \
    >"$work/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target ok, ${runs:-?} inputs in ${seconds} s"
  else
    failed=1
    echo "fuzz: $target FAILED; its output ends:"
    tail -n 40 "$work/$target.log"
  fi
done
exit $failed
