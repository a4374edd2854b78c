#!/usr/bin/env bash
# Builds the program in release mode and runs it on the "dev" channel: no front-end ships with the
# sources, so the production channel (which starts only from signed UI packs) would refuse to start.
# With a display it opens its main window and lives in the tray; without one it runs headless.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$top/build/release}
mkdir -p "$build"
config=$build/client-config.dev.json
sed 's/^  "channel": "production",$/  "channel": "dev",/' "$top/data/client-config.json" > "$config.new"
cmp -s "$config.new" "$config" 2>/dev/null && rm "$config.new" || mv "$config.new" "$config"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLENBROOK_TESTS=OFF -DTOLLENBROOK_WERROR=OFF \
  -DTOLLENBROOK_CLIENT_CONFIG="$config" >/dev/null
cmake --build "$build" -j "$jobs" --target tollenbrook
exec "$build/src/main/tollenbrook" "$@"
