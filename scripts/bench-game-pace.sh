#!/usr/bin/env bash
# The tunnel at game pace against the direct path, then failover gaps and loss under adaptive
# mode, on the namespace topology of the tunnel scenarios. Needs root; builds only what it runs.
#   scripts/bench-game-pace.sh [SECONDS_PER_CASE] [MODE]   (20, adaptive)
# Set KESTRUNE_BENCH_SKIP_FAILOVER=1 or KESTRUNE_BENCH_SKIP_LOSS=1 to leave those parts out.
# The machine's own wake-up lateness is printed beside every latency figure: read the figures
# together, and note what else was running.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build --target kestrune-bench-game-pace -j2
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/kestrune-bench-game-pace pace "${1:-20}" "${2:-adaptive}"
[[ "${KESTRUNE_BENCH_SKIP_FAILOVER:-0}" == 1 ]] || build/bench/kestrune-bench-game-pace failover 20
[[ "${KESTRUNE_BENCH_SKIP_LOSS:-0}" == 1 ]] || build/bench/kestrune-bench-game-pace loss 20 15
