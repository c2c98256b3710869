#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/h-fuzz and runs each one for a few seconds,
# starting from its seed corpus in fuzz/corpus. A crash, a sanitizer report or a broken invariant
# fails the run; the input that did it is kept in build/h-fuzz/findings/.
#   FUZZ_SECONDS=600 scripts/fuzz-smoke.sh   runs each target longer.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-5}
TARGETS=(version_document manifest semver game_files command_line delta)

CC=clang-19 CXX=clang++-19 cmake --preset test -B build/h-fuzz -DZORVAN_BUILD_FUZZERS=ON -DZORVAN_BUILD_GUI=OFF \
  -DZORVAN_BUILD_TESTS=OFF >/dev/null
cmake --build build/h-fuzz -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer; fi
mkdir -p build/h-fuzz/findings
for target in "${TARGETS[@]}"; do
  options=()
  case $target in
    version_document) options=(-dict=fuzz/dict/json.dict -max_len=4200) ;;
    manifest) options=(-dict=fuzz/dict/json.dict -max_len=4096) ;;
    game_files) options=(-dict=fuzz/dict/zip.dict -max_len=8192) ;;
    semver) options=(-max_len=512) ;;
    command_line) options=(-max_len=4096) ;;
    delta) options=(-max_len=4096) ;;
  esac
  work=$(mktemp -d)
  echo "fuzz: $target for ${SECONDS_EACH}s" >&2
  if ! build/h-fuzz/fuzz/fuzz_"$target" "${options[@]}" -max_total_time="$SECONDS_EACH" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/h-fuzz/findings/$target-" \
      "$work" "fuzz/corpus/$target" 2>"build/h-fuzz/findings/$target.log"; then
    tail -n 60 "build/h-fuzz/findings/$target.log" >&2
    rm -rf "$work"
    echo "fuzz: $target found a fault; the input is in build/h-fuzz/findings/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+[[:space:]]+DONE' "build/h-fuzz/findings/$target.log" >&2 || true
  rm -rf "$work"
done
