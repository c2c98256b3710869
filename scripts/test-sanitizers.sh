#!/usr/bin/env bash
# Sanitizer runs, each in its own build folder with only the targets its suites need:
#   build/h-asan  AddressSanitizer + UndefinedBehaviorSanitizer over the unit and integration suites;
#   build/h-tsan  ThreadSanitizer over the channel, worker, relay, download, delta rebuild and package writer tests.
# Any report fails the run (the build sets -fno-sanitize-recover=all; ASan and TSan exit non-zero).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
WERROR=OFF
if [[ -n "${CI:-}" ]]; then WERROR=ON; fi
SUPPRESSIONS=$ROOT/tests/hardening/sanitizer-suppressions

# Kernels with 32 bits of mmap randomness break GCC 12's ThreadSanitizer runtime ("unexpected
# memory mapping"); running without address randomisation avoids it.
NORANDOM=()
if setarch "$(uname -m)" -R true 2>/dev/null; then NORANDOM=(setarch "$(uname -m)" -R); fi

# Unoptimised with line tables only: a quarter of the compile time of an optimised build, and the
# suites are bound by I/O and timers, not by the instrumented code.
configure() {  # build dir, sanitizers
  cmake --preset test -B "$1" -DZORVAN_SANITIZE="$2" -DZORVAN_WERROR=$WERROR -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" >/dev/null
}

echo "sanitizers: AddressSanitizer + UndefinedBehaviorSanitizer (unit, integration)" >&2
configure build/h-asan address,undefined
cmake --build build/h-asan -j"$JOBS" --target \
  platform_unit_test framework_unit_test framework_integration_test update_unit_test update_integration_test game_files_test \
  release_tool_test zorvan-release hardening_test main_unit_test zorvan_icon_tool delta_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0" \
  ctest --test-dir build/h-asan --output-on-failure -j"$JOBS" --timeout 600 -L '^(unit|integration)$'

echo "sanitizers: ThreadSanitizer (channel, worker, relay, download, delta rebuild, package writer)" >&2
configure build/h-tsan thread
cmake --build build/h-tsan -j"$JOBS" --target platform_unit_test main_unit_test update_integration_test framework_unit_test \
  delta_test package_writer_test
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp" \
  "${NORANDOM[@]}" ctest --test-dir build/h-tsan --output-on-failure -j"$JOBS" --timeout 600 \
  -R '^(Channel|Worker|DownloadTest|Relay|DeltaRebuild|DeltaDownload)\.|^PackageWriter\.(EveryReader|ThreadCount|AFailure|ADisk)'
