#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest (the Windows build's cross-compiling emulator):
# quiet, with no display, in ZORVAN_WINEPREFIX when the caller made one, else in a temporary prefix
# made for this run and removed after it.
set -euo pipefail
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
if [[ -n ${ZORVAN_WINEPREFIX:-} ]]; then
  export WINEPREFIX=$ZORVAN_WINEPREFIX
  exec wine "$@"
fi
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zorvan-wine.XXXXXX")
export WINEPREFIX
trap 'wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot -i >/dev/null 2>&1
status=0
wine "$@" || status=$?
exit "$status"
