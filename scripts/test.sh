#!/usr/bin/env bash
# Runs every test suite from a fresh Debian 12 machine: packages, configure, build, tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/setup.sh

WERROR=OFF
if [[ -n "${CI:-}" ]]; then WERROR=ON; fi
cmake --preset test -DZORVAN_WERROR=$WERROR >/dev/null
cmake --build build/test -j"$JOBS"

# The test binaries start their own Xvfb servers where they need a display.
ctest --test-dir build/test --output-on-failure -j"$JOBS" --timeout 600
