#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Quiet and quick when everything is present; apt-get update only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev libzip-dev zlib1g-dev libzstd-dev
  libimgui-dev libglfw3-dev libstb-dev libfreetype-dev libgl-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri xdotool x11-utils imagemagick xclip
  nginx-light tinyproxy zip unzip openssl python3 procps psmisc time curl
  # Authenticode signing of the Windows executables (zorvan-release sign).
  osslsigncode
  clang-19 llvm-19 libfuzzer-19-dev libclang-rt-19-dev
  dpkg-dev
  # The Windows build: MinGW-w64 (posix threads), Debian's MinGW zlib, what the source-package builds of
  # scripts/windows-deps.sh run (dpkg-source needs patch and xz; libsodium is autoreconf'ed), and Wine.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev patch xz-utils make perl autoconf automake libtool util-linux
  wine wine64
)

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
need_update=0

# Source packages feed the Windows cross build and the header-only pieces (apt-get source).
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: adding deb-src entries for Debian 12" >&2
  $SUDO tee /etc/apt/sources.list.d/zorvan-deb-src.sources >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  need_update=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})) || ((need_update)); then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
