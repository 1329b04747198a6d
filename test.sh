#!/usr/bin/env bash
# Quick start: install what is missing, build everything and run the whole test suite.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --arm64     64-bit ARM cross build in build-arm64/, its tests run under qemu-user
#   ./test.sh --arm64-codec  the same for the decoder and codec tests only (what CI runs)
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps.sh
mode=${1:-}
case "$mode" in --arm64 | --arm64-codec) scripts/setup-deps-arm64.sh ;; esac
# One formatting for the whole tree: a file that differs fails the run before anything builds.
scripts/check-format.sh
dir=build
# Line tables are all a failing test's backtrace needs, and build in half the time of full
# debug information.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
targets=(all)
tests=()
if [ "$mode" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DQUILLABY_SANITIZE=ON -DQUILLABY_BENCH=OFF)
elif [ "$mode" = "--arm64" ] || [ "$mode" = "--arm64-codec" ]; then
  dir=build-arm64
  # Benchmark figures under emulation say nothing about a Raspberry Pi (README).
  flags+=(--toolchain cmake/toolchains/aarch64-linux-gnu.cmake -DQUILLABY_BENCH=OFF)
  if [ "$mode" = "--arm64-codec" ]; then
    targets=(quillaby-codec-tests)
    tests=(-L codec)
  fi
fi
[ "${CI:-}" = "true" ] && flags+=(-DQUILLABY_WERROR=ON)
# Compiler-cache entries keyed on paths inside the checkout, so that another clone of the
# same sources reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" "${tests[@]}"
