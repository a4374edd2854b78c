#!/usr/bin/env bash
# Checks the formatting, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. A file that differs from clang-format's output fails the run before the build
# (scripts/format.sh formats them all).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/format.sh" --check
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$top/build/test}
# Line tables are all a sanitizer's report and a backtrace need, and the compiler writes a fifth
# less; batches of eight files parse the shared headers once instead of eight times, which halves
# the tests' compile (the test preset keeps full debug information and file-by-file compiles for
# a debugger and quick rebuilds). lld links the large sanitizer programs in a fifth of the default
# linker's time. The modules whose loops the tests spend most time in are compiled at -O1.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLLENBROOK_SANITIZE=ON \
  -DTOLLENBROOK_TESTS=ON -DTOLLENBROOK_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DTOLLENBROOK_UNITY_BUILD=ON -DTOLLENBROOK_UNITY_BATCH_SIZE=8 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld \
  -DTOLLENBROOK_OPTIMISE_BUSY_MODULES=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
# The tests that run the whole program start several processes each; left to share the machine with
# as many of their kind as there are processors, they would wait past their own time limits.
desktop=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
printf '{"version":{"major":1,"minor":0},"local":[{"desktop":[{"id":"0","slots":%d}]}]}\n' "$desktop" \
  > "$build/resources.json"
ctest --output-on-failure -j "$jobs" --resource-spec-file "$build/resources.json" "$@"
