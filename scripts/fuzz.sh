#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for a bounded time (default 5 s)
# on a copy of its seed corpus. Skips with a reason when clang's fuzzer runtime is absent.
# KESTRUNE_FUZZ_PRESET picks the tree: `fuzz` (fuzz targets only, the default) or `asan`, which
# also holds the sanitized tests, so CI builds the libraries once for both.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

runtime=$(ls /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -n1 || true)
if ! command -v clang++-14 >/dev/null || [ -z "$runtime" ]; then
  echo "fuzz: SKIPPED: clang++-14 or its libFuzzer runtime (libclang-rt-14-dev) is not installed"
  exit 0
fi

preset=${KESTRUNE_FUZZ_PRESET:-fuzz}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target fuzzers
work=build-$preset/fuzz-runs
rm -rf "$work"
mkdir -p "$work"

# One target for the time box; its summary line (or the failure) goes to $work/<name>.result.
run_one() {
  local bin=$1 name
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    { tail -n 40 "$work/$name.log"; echo "fuzz: $name FAILED (crash input saved under $work)"; } >"$work/$name.result"
    return 1
  fi
  { echo -n "fuzz: $name for ${seconds}s: "
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$work/$name.log" | tr '\n' ' '
    echo; } >"$work/$name.result"
}

# Each target is single-threaded and time-boxed: run as many at once as there are cores.
parallel=${KESTRUNE_FUZZ_JOBS:-$(nproc)}
failed=0
bins=()
for bin in "build-$preset"/fuzz/fuzz_*; do
  [ -x "$bin" ] && bins+=("$bin")
done
running=0
for bin in "${bins[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for bin in "${bins[@]}"; do
  cat "$work/$(basename "$bin").result"
done
exit "$failed"
