#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Quiet and quick when everything is present; apt-get update only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev libzip-dev zlib1g-dev
  librsvg2-dev libcairo2-dev libimgui-dev libglfw3-dev libstb-dev libfreetype-dev libgl-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri xdotool x11-utils imagemagick xclip
  nginx-light tinyproxy zip unzip openssl python3 procps psmisc time curl
  clang-19 llvm-19 libfuzzer-19-dev libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
