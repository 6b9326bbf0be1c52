#!/usr/bin/env bash
# Set-up, build, then the main job: for now the protocol core's benchmarks (the relay pair and
# the tunnel take this place as they land).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
./build/bench/kestrune-bench-blake3
./build/bench/kestrune-bench-proto
