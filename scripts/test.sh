#!/usr/bin/env bash
# Runs every test from a fresh Debian 12 machine: packages, configure, build, then
#   1. the Windows build (windows preset, MinGW-w64), its own tests under Wine (scripts/test-windows.sh),
#      then the test build's Wine tests (label wine: the real Windows programs against Linux-side servers);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer over the unit and integration suites,
#      ThreadSanitizer over the channel, worker, relay and download tests (scripts/test-sanitizers.sh);
#   3. a short run of each libFuzzer target from its seed corpus (scripts/fuzz-smoke.sh);
#   4. a smoke run of the benchmarks (bench/run.py --smoke);
#   5. the whole ctest suite of the test build: unit, integration, gui (each test under its own
#      Xvfb), e2e (the real launcher, updater and release tool against real HTTPS servers, nginx and
#      tinyproxy, the demo included); the wine label ran in stage 1.
# Every stage runs even when an earlier one fails; the exit status is non-zero if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

bash scripts/setup.sh || exit 1

WERROR=OFF
if [[ -n "${CI:-}" ]]; then WERROR=ON; fi
cmake --preset test -DZORVAN_WERROR=$WERROR >/dev/null || exit 1
cmake --build build/test -j"$JOBS" || exit 1

failed=()
stage() {  # name, command...
  local name=$1 started=$SECONDS
  shift
  echo "== $name" >&2
  if "$@"; then
    echo "== $name: passed in $((SECONDS - started)) s" >&2
  else
    echo "== $name: FAILED after $((SECONDS - started)) s" >&2
    failed+=("$name")
  fi
}

# One Wine prefix for every Windows run; the suite's Wine tests insist on the Windows build once it built.
ZORVAN_WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zorvan-wine.XXXXXX")
export ZORVAN_WINEPREFIX
trap 'WINEPREFIX=$ZORVAN_WINEPREFIX wineserver -k 2>/dev/null; rm -rf "$ZORVAN_WINEPREFIX"' EXIT
windows() {
  bash scripts/test-windows.sh || return 1
  # The Linux test build's Wine tests: the real Windows programs against the Linux-side servers.
  ctest --test-dir build/test --output-on-failure -L wine
}
stage windows windows
if [[ ! " ${failed[*]} " =~ " windows " ]]; then export ZORVAN_REQUIRE_WINDOWS=1; fi

stage sanitizers bash scripts/test-sanitizers.sh
stage fuzz-smoke bash scripts/fuzz-smoke.sh
if [[ -f bench/run.py ]]; then stage bench-smoke python3 bench/run.py --smoke; fi
stage suite ctest --test-dir build/test --output-on-failure -j"$JOBS" --timeout 600 -LE wine

if ((${#failed[@]})); then
  echo "test.sh: failed stages: ${failed[*]}" >&2
  exit 1
fi
