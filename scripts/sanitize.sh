#!/usr/bin/env bash
# Builds the whole program and its tests under a sanitizer and runs the whole suite,
# end-to-end tests included, but not the checks of the installation and the package.
#
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/
#   scripts/sanitize.sh thread    ThreadSanitizer, build-tsan/
#   scripts/sanitize.sh [all]     both, one after the other
#
# Any report fails the test that caused it, and so the script. scripts/tsan.supp is only
# for reports from inside uninstrumented system and Qt libraries and says why each is
# there. Set GRADOVIK_JOBS to limit the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:-all}
jobs=${GRADOVIK_JOBS:-$(nproc)}
case $kind in
  address) kinds=(address) ;;
  thread) kinds=(thread) ;;
  all) kinds=(address thread) ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread|all]" >&2
    exit 2
    ;;
esac

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Instrumented programs run several times slower: the tests' deadlines stretch with them.
export GRADOVIK_TEST_SLOWDOWN=${GRADOVIK_TEST_SLOWDOWN:-3}
# ignore_noninstrumented_modules: see scripts/tsan.supp.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp

scripts/setup.sh
failed=0
for k in "${kinds[@]}"; do
  dir=build-asan
  [ "$k" = thread ] && dir=build-tsan
  start=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRADOVIK_GUI=ON -DGRADOVIK_BENCH=OFF \
    -DGRADOVIK_SANITIZE="$k" >/dev/null
  cmake --build "$dir" -j "$jobs"
  built=$SECONDS
  # The installation and the package are checked once, by the plain build's run.
  if ctest --test-dir "$dir" -j "$jobs" --output-on-failure -LE package; then
    echo "sanitize: $k passed (build $((built - start)) s, tests $((SECONDS - built)) s)"
  else
    echo "sanitize: $k FAILED (build $((built - start)) s, tests $((SECONDS - built)) s)"
    failed=1
  fi
done
exit $failed
