#!/usr/bin/env bash
# The end-to-end demo: a portable Zorvan 1.3.0 installation updates itself to 1.4.0 from a release
# published with zorvan-release and served over HTTPS on this machine, while screenshots record it.
#
#   bash scripts/demo.sh
#
# First run: installs packages, makes a demo CA and release key under build/demo-data, and builds
# build/demo with them. Later runs reuse all of that. Every run starts from a fresh installation.
# ZORVAN_DEMO_TEST_BUILD=<build dir> runs it on the test build's binaries instead (CI): the fixture
# key and certificates and the test origin's port, always under a virtual display.
# ZORVAN_DEMO_HEADLESS=1 uses a virtual display even when DISPLAY is set.
# ZORVAN_DEMO_WINDOWS=1 tells the same story with the Windows programs (MinGW-w64 build) under Wine, in
# a Wine prefix made for the run: Zorvan.exe, updater.exe, zorvan-release.exe and a small Windows game.
# The Windows build is build/demo-windows (made like build/demo), or with ZORVAN_DEMO_TEST_BUILD the
# windows preset's build/windows (ZORVAN_DEMO_WINDOWS_BUILD=<dir> names another).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
STARTED=$(date +%s.%N)

say() { printf 'demo: %s\n' "$*" >&2; }
fail() {
  printf 'demo: FAILED: %s\n' "$*" >&2
  exit 1
}
elapsed() { awk -v a="$STARTED" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

SERVER_PID=""
XVFB_PID=""
LAUNCHER_PID=""
WINDOWS=${ZORVAN_DEMO_WINDOWS:-0}
# A helper program that may hang (a screenshot of a window closing under it never returns) is
# bounded, so the demo always ends.
bounded() { timeout -k 5 "$@"; }
cleanup() {
  local pid
  for pid in "$LAUNCHER_PID" "$SERVER_PID"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  # Every Windows process of the demo's own prefix, before its display goes.
  if [[ -n "${WINEPREFIX:-}" ]]; then
    bounded 30 wineserver -k 2>/dev/null || true
    bounded 60 wineserver -w 2>/dev/null || true
  fi
  if [[ -n "$XVFB_PID" ]] && kill -0 "$XVFB_PID" 2>/dev/null; then
    kill -TERM "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# ---- binaries, keys and certificates --------------------------------------------------------------
if [[ -n "${ZORVAN_DEMO_TEST_BUILD:-}" ]]; then
  BUILD=$ZORVAN_DEMO_TEST_BUILD
  PORT=48443
  SECRET=$REPO/tests/fixtures/release.secret
  CERT=$REPO/tests/fixtures/server.pem
  CERT_KEY=$REPO/tests/fixtures/server.key
  WORK=$BUILD/demo-run
  HEADLESS=1
  NEEDED=("$BUILD/src/tools/zorvan-release")
  if [[ "$WINDOWS" != 1 ]]; then
    NEEDED+=("$BUILD/src/main/Zorvan" "$BUILD/src/main/libzorvan_window.so" "$BUILD/src/updater/updater")
  fi
  for f in "${NEEDED[@]}"; do
    [[ -x "$f" ]] || fail "$f is missing: build the test build first"
  done
  WINBUILD=${ZORVAN_DEMO_WINDOWS_BUILD:-$REPO/build/windows}
  if [[ "$WINDOWS" == 1 ]]; then
    WORK=$BUILD/demo-run-windows
    # The test command always makes the Windows build; without its folder there is nothing to show.
    if [[ ! -d "$WINBUILD" ]]; then
      say "skipped: no Windows build at $WINBUILD (cmake --preset windows && cmake --build build/windows)"
      exit 77
    fi
  fi
else
  bash scripts/setup.sh || fail "scripts/setup.sh could not install the packages"
  BUILD=$REPO/build/demo
  DATA=$REPO/build/demo-data
  PORT=48643
  SECRET=$DATA/release.secret
  CERT=$DATA/server.pem
  CERT_KEY=$DATA/server.key
  WORK=$DATA/run
  HEADLESS=${ZORVAN_DEMO_HEADLESS:-0}
  mkdir -p "$DATA"

  if [[ ! -f "$DATA/ca.pem" || ! -f "$CERT" || ! -f "$CERT_KEY" ]]; then
    say "making a demo CA and a certificate for localhost and 127.0.0.1"
    (
      cd "$DATA"
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
        -subj "/CN=Zorvan Demo CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
      openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        >server.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
        -extfile server.ext 2>/dev/null
      # Nothing else should ever be signed by a CA the demo launcher trusts.
      rm -f ca.key ca.srl server.csr server.ext
    ) || fail "openssl could not make the demo certificates"
  fi

  configure() {
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_BUILD_TESTS=OFF \
      -DZORVAN_API_ORIGIN="https://localhost:$PORT" -DZORVAN_RELEASE_KEY="$1" \
      -DZORVAN_CA_BUNDLE="$DATA/ca.pem" >"$DATA/configure.log" 2>&1 ||
      fail "configuring $BUILD failed (see $DATA/configure.log)"
  }
  JOBS=$(nproc)
  if [[ ! -x "$BUILD/src/tools/zorvan-release" ]]; then
    # The tool makes and reads the key, but a build wants a key first: start from a placeholder.
    say "building zorvan-release in $BUILD"
    configure "$(tr -d '\n' <"$REPO/tests/fixtures/release.pub")"
    cmake --build "$BUILD" -j"$JOBS" --target zorvan-release >"$DATA/build.log" 2>&1 ||
      fail "building zorvan-release failed (see $DATA/build.log)"
  fi
  if [[ ! -f "$SECRET" ]]; then
    say "making the demo release key $SECRET"
    "$BUILD/src/tools/zorvan-release" keygen --secret-key "$SECRET" >"$DATA/release.pub" ||
      fail "zorvan-release keygen failed"
  fi
  RELEASE_KEY=$("$BUILD/src/tools/zorvan-release" public-key --secret-key "$SECRET") ||
    fail "cannot read the demo release key $SECRET"
  say "building the launcher, the updater and zorvan-release in $BUILD"
  configure "$RELEASE_KEY"
  cmake --build "$BUILD" -j"$JOBS" --target Zorvan updater zorvan-release >"$DATA/build.log" 2>&1 ||
    fail "the build failed (see $DATA/build.log)"
  WINBUILD=$REPO/build/demo-windows
  if [[ "$WINDOWS" == 1 ]]; then
    say "building Zorvan.exe, updater.exe, zorvan-release.exe and the Windows game in $WINBUILD"
    cmake -S "$REPO" -B "$WINBUILD" -G Ninja --toolchain "$REPO/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DZORVAN_API_ORIGIN="https://localhost:$PORT" \
      -DZORVAN_RELEASE_KEY="$RELEASE_KEY" -DZORVAN_CA_BUNDLE="$DATA/ca.pem" >"$DATA/configure-windows.log" 2>&1 ||
      fail "configuring $WINBUILD failed (see $DATA/configure-windows.log)"
    cmake --build "$WINBUILD" -j"$JOBS" --target Zorvan updater zorvan-release zorvan_test_game \
      >"$DATA/build-windows.log" 2>&1 || fail "the Windows build failed (see $DATA/build-windows.log)"
  fi
fi
# The Linux zorvan-release serves the release in both stories.
SERVE_TOOL=$BUILD/src/tools/zorvan-release
if [[ "$WINDOWS" == 1 ]]; then
  TOOL=$WINBUILD/src/tools/zorvan-release.exe
  LAUNCHER=$WINBUILD/src/main/Zorvan.exe
  UPDATER=$WINBUILD/src/updater/updater.exe
  WINDOWS_GAME=$WINBUILD/tests/windows/ZorvanGame.exe
  for f in "$TOOL" "$LAUNCHER" "$UPDATER" "$WINDOWS_GAME"; do
    [[ -f "$f" ]] || fail "$f is missing: build the Windows programs first (cmake --preset windows)"
  done
else
  TOOL=$BUILD/src/tools/zorvan-release
  LAUNCHER=$BUILD/src/main/Zorvan
  # The launcher loads its window from this module beside itself.
  WINDOW_MODULE=$BUILD/src/main/libzorvan_window.so
  UPDATER=$BUILD/src/updater/updater
fi

# Wine's name for a path here: drive Z: is the root.
winpath() {
  local path
  path=$(realpath -m -- "$1")
  printf 'Z:%s' "${path//\//\\}"
}
# A path as the release tool of this story takes it.
arg_path() { if [[ "$WINDOWS" == 1 ]]; then winpath "$1"; else printf '%s' "$1"; fi; }
tool() { if [[ "$WINDOWS" == 1 ]]; then timeout -k 10 600 wine "$TOOL" "$@"; else timeout -k 10 600 "$TOOL" "$@"; fi; }
# Where this story's launcher asks for its releases.
if [[ "$WINDOWS" == 1 ]]; then UPDATES=updates/windows; else UPDATES=updates/linux; fi

# ---- the demo game, its portable 1.3.0 installation and the 1.4.0 release ------------------------
rm -rf "$WORK"
mkdir -p "$WORK/screenshots"
GAME_LOG=$WORK/player/demo-game.log
if [[ "$WINDOWS" == 1 ]]; then
  # The demo's own prefix, made without a display so nothing of Wine's setup shows; quiet, and no
  # menu entries or file associations on this machine.
  export WINEPREFIX=$WORK/wine WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  say "making a Wine prefix in $WINEPREFIX"
  env -u DISPLAY -u WAYLAND_DISPLAY timeout -k 10 600 wineboot -i >"$WORK/wineboot.log" 2>&1 ||
    fail "wineboot failed or took over 10 minutes (see $WORK/wineboot.log)"
  bounded 120 wineserver -w
  # The Windows game appends its version and working directory to the file this names.
  ZORVAN_GAME_LOG=$(winpath "$GAME_LOG")
  export ZORVAN_GAME_LOG
fi
make_game() { # version folder
  mkdir -p "$2/data"
  if [[ "$WINDOWS" == 1 ]]; then
    cp "$LAUNCHER" "$2/Zorvan.exe"
    cp "$WINDOWS_GAME" "$2/ZorvanGame.exe"
    printf 'Zorvan %s: level one\n' "$1" >"$2/data/level1.txt"
    return
  fi
  cp "$LAUNCHER" "$2/Zorvan"
  cp "$WINDOW_MODULE" "$2/"
  # The game says which version it is and where it runs, next to the installation root.
  cat >"$2/ZorvanGame.exe" <<EOF
#!/bin/sh
printf 'version=%s cwd=%s\n' '$1' "\$(pwd)" >> "\$(pwd)/../../demo-game.log"
EOF
  chmod 755 "$2/ZorvanGame.exe"
  printf 'Zorvan %s: level one\n' "$1" >"$2/data/level1.txt"
}
make_game 1.3.0 "$WORK/game-1.3.0"
make_game 1.4.0 "$WORK/game-1.4.0"
# Some weight: 12 MB of world, of which the patch changes 64 KiB in the middle.
head -c 12000000 /dev/urandom >"$WORK/game-1.3.0/data/world.bin"
cp "$WORK/game-1.3.0/data/world.bin" "$WORK/game-1.4.0/data/world.bin"
head -c 65536 /dev/urandom | dd of="$WORK/game-1.4.0/data/world.bin" bs=65536 seek=90 conv=notrunc status=none

tool portable --game-folder "$(arg_path "$WORK/game-1.3.0")" --version 1.3.0 --out "$(arg_path "$WORK/Zorvan.zip")" \
  --updater "$(arg_path "$UPDATER")" >"$WORK/portable.log" 2>&1 ||
  fail "zorvan-release portable failed (see $WORK/portable.log)"
mkdir -p "$WORK/player"
unzip -q "$WORK/Zorvan.zip" -d "$WORK/player" || fail "unzip of the portable ZIP failed"
ROOT=$WORK/player/Zorvan
# With a delta from 1.3.0: the player downloads only what changed.
tool pack --game-folder "$(arg_path "$WORK/game-1.4.0")" --version 1.4.0 --secret-key "$(arg_path "$SECRET")" \
  --out "$(arg_path "$WORK/www")" --set-current --delta-from "$(arg_path "$WORK/game-1.3.0")" --base-version 1.3.0 \
  >"$WORK/pack.log" 2>&1 || fail "zorvan-release pack failed (see $WORK/pack.log)"
FULL_PACKAGE=ZorvanTest-1.4.0-full.nupkg
DELTA_PACKAGE=ZorvanTest-1.4.0-delta_1.3.0.nupkg
say "installed 1.3.0 in $ROOT; published 1.4.0 and a delta from 1.3.0 in $WORK/www"

# ---- server and display ---------------------------------------------------------------------------
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
# Other suites share the test origin's port in CI, so there the demo waits and tries again (bounded).
attempts=1
if [[ -n "${ZORVAN_DEMO_TEST_BUILD:-}" ]]; then attempts=30; fi
for attempt in $(seq 1 "$attempts"); do
  if ((attempts > 1)); then for _ in $(seq 1 50); do port_busy || break; sleep 0.2; done; fi
  if port_busy; then
    ((attempt < attempts)) && continue
    fail "port $PORT is in use by another program"
  fi
  # Paced, so the download can be watched: about four seconds for this package.
  "$SERVE_TOOL" serve --root "$WORK/www" --port "$PORT" --cert "$CERT" --key "$CERT_KEY" --limit-rate 3000000 \
    >"$WORK/serve.out" 2>"$WORK/serve.log" &
  SERVER_PID=$!
  for _ in $(seq 1 100); do
    [[ -s "$WORK/serve.out" ]] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  [[ -s "$WORK/serve.out" ]] && kill -0 "$SERVER_PID" 2>/dev/null && break
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
  ((attempt < attempts)) || fail "the server did not start: $(tail -n 1 "$WORK/serve.log")"
done
say "serving at https://localhost:$PORT"

if [[ "$HEADLESS" == 1 || -z "${DISPLAY:-}" ]]; then
  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp -noreset 4>"$WORK/display.txt" 2>"$WORK/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 1 100); do
    [[ -s "$WORK/display.txt" ]] && break
    kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb did not start"
    sleep 0.1
  done
  [[ -s "$WORK/display.txt" ]] || fail "Xvfb did not start within 10 s"
  export DISPLAY=":$(head -n 1 "$WORK/display.txt")"
  say "using a virtual display $DISPLAY"
else
  say "using the desktop $DISPLAY"
fi

SHOTS=()
shoot() { # name
  local file=$WORK/screenshots/$1.png window
  window=$(bounded 10 xdotool search --name '^Zorvan$' 2>/dev/null | head -n 1 || true)
  if [[ -n "$window" ]] && bounded 20 import -window "$window" "$file" 2>/dev/null; then
    SHOTS+=("$file")
  elif bounded 20 import -window root "$file" 2>/dev/null; then
    SHOTS+=("$file")
  fi
}
STAGES=()
stage() {
  STAGES+=("$(elapsed) s  $1")
  say "$(elapsed) s: $1"
}

# ---- the launcher ---------------------------------------------------------------------------------
# Loopback only: a proxy from the environment must not take the demo's requests elsewhere.
if [[ "$WINDOWS" == 1 ]]; then
  NO_PROXY=localhost,127.0.0.1 no_proxy=localhost,127.0.0.1 wine "$ROOT/game/Zorvan.exe" >"$WORK/launcher.log" 2>&1 &
  LAUNCHER_PID=$!
  stage "Zorvan.exe 1.3.0 started under Wine"
else
  NO_PROXY=localhost,127.0.0.1 no_proxy=localhost,127.0.0.1 "$ROOT/game/Zorvan" >"$WORK/launcher.log" 2>&1 &
  LAUNCHER_PID=$!
  stage "launcher 1.3.0 started"
fi

seen_window=0 seen_download=0 seen_verify=0 seen_updater=0 frames=0
deadline=$(($(date +%s) + 120))
while :; do
  if grep -q 'version=1.4.0' "$GAME_LOG" 2>/dev/null; then
    stage "the game reports 1.4.0"
    break
  fi
  (($(date +%s) < deadline)) || {
    shoot "timeout"
    fail "the game did not report 1.4.0 within 120 s (window: $WORK/screenshots/timeout.png, server log: $WORK/serve.log)"
  }
  if ((!seen_window)) && bounded 10 xdotool search --name '^Zorvan$' >/dev/null 2>&1; then
    seen_window=1
    stage "window shown"
    sleep 0.3
    shoot "1-first-window"
  fi
  if ((!seen_download)) && compgen -G "$ROOT/packages/*.partial" >/dev/null; then
    seen_download=1
    stage "downloading the package"
  fi
  if ((seen_download && !seen_verify && frames < 3)); then
    frames=$((frames + 1))
    shoot "2-downloading-$frames"
    sleep 0.8
  fi
  if ((!seen_verify)) && compgen -G "$ROOT/packages/*.nupkg" >/dev/null; then
    seen_verify=1
    stage "package complete: verifying and handing over"
    shoot "3-verifying"
  fi
  if ((!seen_updater)) && [[ -f "$ROOT/updater.log" ]]; then
    seen_updater=1
    stage "updater replacing the installation"
  fi
  sleep 0.1
done
sleep 0.5
shoot "4-after-update"
wait "$LAUNCHER_PID" 2>/dev/null || true
LAUNCHER_PID=""

INSTALLED=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$ROOT/game/install.json" | head -n 1)
[[ "$INSTALLED" == 1.4.0 ]] || fail "the installation record says $INSTALLED, not 1.4.0"
grep -q "GET /$UPDATES/$DELTA_PACKAGE 200" "$WORK/serve.log" || fail "the delta was not downloaded"
if grep -q "GET /$UPDATES/$FULL_PACKAGE" "$WORK/serve.log"; then
  fail "the full package was downloaded although the delta applies"
fi

echo
if [[ "$WINDOWS" == 1 ]]; then
  echo "Zorvan demo, Windows programs under $(wine --version): 1.3.0 became 1.4.0 in $(elapsed) s"
else
  echo "Zorvan demo: 1.3.0 became 1.4.0 in $(elapsed) s"
fi
echo "  installation  $ROOT (record: $INSTALLED)"
echo "  server        https://localhost:$PORT serving $WORK/www"
echo "  game said     $(grep 'version=1.4.0' "$GAME_LOG" | head -n 1)"
echo "  downloaded    the delta only: $(stat -c %s "$WORK/www/$UPDATES/$DELTA_PACKAGE") bytes instead of the full package's $(stat -c %s "$WORK/www/$UPDATES/$FULL_PACKAGE")"
echo "  requests      $(awk '$2 == "GET" { printf "%s%s %s", sep, $3, $4; sep = ", " }' "$WORK/serve.log")"
echo "  stages"
for s in "${STAGES[@]}"; do echo "    $s"; done
echo "  screenshots"
if ((${#SHOTS[@]})); then
  for s in "${SHOTS[@]}"; do echo "    $s"; done
else
  echo "    (none could be taken)"
fi
