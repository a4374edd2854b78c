#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*) and runs each for a bounded time, as many at once as there
# are jobs (JOBS, default the processor count).
# FUZZ_SECONDS (default 60) per target; corpora are kept in build/fuzz/corpus/<target>. FUZZ_OPT (an
# optimisation flag such as -O0) replaces the preset's -O1 for this build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
build=$top/build/fuzz
flags=()
if [ -n "${FUZZ_OPT:-}" ]; then
  flags=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=$FUZZ_OPT -gline-tables-only -DNDEBUG"
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$FUZZ_OPT -gline-tables-only -DNDEBUG")
fi
cmake --preset fuzz -S "$top" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

# One target's run; its verdict goes to <name>.failed when it found a failure.
fuzz_one() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  rm -f "$build/$name.failed"
  # Seeds live beside the target's source, in the folder of the same name as its build folder.
  seeds=$top/fuzz/$(basename "$(dirname "$target")")/seeds
  [ -d "$seeds" ] || seeds=
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/$name-" \
    "$corpus" $seeds 2>"$build/$name.log" || touch "$build/$name.failed"
}

targets=()
for target in "$build"/fuzz/*/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  echo "== $name (${seconds}s)"
  if [ -e "$build/$name.failed" ]; then
    status=1
    echo "$name found a failure; see $build/$name.log"
  fi
  grep -E 'stat::number_of_executed_units|stat::new_units_added' "$build/$name.log" || true
done
exit $status
