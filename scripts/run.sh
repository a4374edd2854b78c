#!/usr/bin/env bash
# Builds the program in release mode and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$top/build/release}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLENBROOK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tollenbrook
exec "$build/src/main/tollenbrook" "$@"
