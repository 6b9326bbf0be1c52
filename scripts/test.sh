#!/usr/bin/env bash
# Set-up, build and every test that fits the CI budget: unit, integration, system (network
# namespaces; skipped with a printed reason without root) and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset ci >/dev/null
start=$(date +%s)
cmake --build --preset ci
echo "build: $(( $(date +%s) - start )) s"
# System tests build namespaces with fixed names per process and share the CPU with the
# programs they start: they run one at a time after the rest.
ctest --preset ci -j2 --timeout 300 -LE system
ctest --preset ci --timeout 600 -L system
./scripts/fuzz.sh "${KESTRUNE_FUZZ_SECONDS:-5}"
