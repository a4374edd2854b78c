#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*) and runs each for a bounded time.
# FUZZ_SECONDS (default 60) per target; corpora are kept in build/fuzz/corpus/<target>.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" fuzz
seconds=${FUZZ_SECONDS:-60}
build=$top/build/fuzz
cmake --preset fuzz -S "$top" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzzers
status=0
for target in "$build"/fuzz/*/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  # Seeds live beside the target's source, in the folder of the same name as its build folder.
  seeds=$top/fuzz/$(basename "$(dirname "$target")")/seeds
  [ -d "$seeds" ] || seeds=
  echo "== $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/$name-" \
       "$corpus" $seeds 2>"$build/$name.log"; then
    status=1
    echo "$name found a failure; see $build/$name.log"
  fi
  grep -E 'stat::number_of_executed_units|stat::new_units_added' "$build/$name.log" || true
done
exit $status
