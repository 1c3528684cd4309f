#!/usr/bin/env bash
# Installs what is missing, builds Gradovik and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# As root the package is also installed with apt-get, started and removed again: the test
# machine is there to be changed.
if [ "$(id -u)" -eq 0 ]; then export GRADOVIK_PACKAGE_INSTALL_TEST=1; fi
ctest --test-dir build -j "$jobs" --output-on-failure

# Hostile input for a few seconds per fuzzer, then the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
scripts/fuzz.sh 5
scripts/sanitize.sh all
