#!/usr/bin/env bash
# The end-to-end demo: builds the launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test >/dev/null
cmake --build build/test -j"$(nproc)"
echo "demo: the full update demo is not built yet; built binaries are in build/test" >&2
