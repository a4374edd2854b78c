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
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLLENBROOK_SANITIZE=ON \
  -DTOLLENBROOK_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
