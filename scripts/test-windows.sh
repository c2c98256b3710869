#!/usr/bin/env bash
# The Windows part of the test command: builds the windows preset (its libraries first, from Debian's
# source packages, cached), initialises the Wine prefix named by ZORVAN_WINEPREFIX, and runs the Windows
# programs' own tests under Wine. scripts/test.sh then runs the Linux test build's Wine tests (Wine.*)
# with the same prefix and build.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
WERROR=OFF
if [[ -n "${CI:-}" ]]; then WERROR=ON; fi

cmake --preset windows -DZORVAN_WERROR=$WERROR >/dev/null
cmake --build build/windows -j"$JOBS"
ls -l build/windows/src/main/Zorvan.exe build/windows/src/updater/updater.exe \
  build/windows/src/tools/zorvan-release.exe >&2

if [[ -z ${ZORVAN_WINEPREFIX:-} ]]; then
  echo "ZORVAN_WINEPREFIX must name an empty or initialised Wine prefix folder" >&2
  exit 2
fi
WINEPREFIX=$ZORVAN_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d" \
  env -u DISPLAY -u WAYLAND_DISPLAY wineboot -i >/dev/null 2>&1
ctest --test-dir build/windows --output-on-failure -j"$JOBS" --timeout 600 --no-tests=ignore
