#!/usr/bin/env bash
# Set-up, build and every test that fits the CI budget: unit, integration, system (network
# namespaces; skipped with a printed reason without root), the unit and integration tests again
# under ASan+UBSan and the threaded engines under TSan, and a short run of each fuzz target.
# Any sanitizer report fails the run. Prints the time of each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# CPU seconds used so far by finished children (user + system), into $cpu. `times` must run in
# this shell, not in a command substitution, whose fork starts with no children of its own.
cpu_file=$(mktemp)
read_cpu() {
  times >"$cpu_file"
  cpu=$(sed -n 2p "$cpu_file" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
}
declare -a timings=()
phase() {
  local name=$1
  shift
  local start start_cpu
  start=$(date +%s)
  read_cpu
  start_cpu=$cpu
  echo "=== $name"
  "$@"
  read_cpu
  timings+=("$(printf '%-46s %5d s wall %6d s cpu' "$name" $(($(date +%s) - start)) $((cpu - start_cpu)))")
}
report() {
  rm -f "$cpu_file"
  echo "=== time per phase"
  printf '%s\n' "${timings[@]}"
  # CPU seconds near wall seconds in a build phase mean it had one core, whatever nproc says.
  echo "cores: nproc $(nproc), online $(getconf _NPROCESSORS_ONLN), cgroup cpu.max $(cat /sys/fs/cgroup/cpu.max 2>/dev/null || echo none)"
  echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg); memory: $(awk '/^MemTotal|^MemAvailable/ { printf "%s %d MiB ", $1, $2 / 1024 }' /proc/meminfo)"
}
trap report EXIT

# Under TSan the programs with threads of their own: the client engine and tunnel, the relay
# drivers, the daemon, the desktop and the DNS forwarder.
tsan_wanted='^kestrune_(client|relay|relay_program|daemon|daemon_system_change|daemon_program|desktop|desktop_scan|nameshield)_tests$'
tsan_build() {
  local targets
  cmake --preset tsan >/dev/null
  targets=$(ninja -C build-tsan -t targets all | sed -n 's/^\(kestrune_[a-z_]*_tests\): .*/\1/p' | grep -E "$tsan_wanted")
  # shellcheck disable=SC2086
  cmake --build --preset tsan --target $targets
}

phase "set-up" ./scripts/setup.sh
phase "build (ci, -Werror)" sh -c 'cmake --preset ci >/dev/null && cmake --build --preset ci'
phase "unit + integration tests" ctest --preset ci -j2 --timeout 300 -LE system

# Builds under the sanitizers: a report aborts the test (halt_on_error, and UBSan without
# recovery), so any finding fails CI. One clang tree holds every unit and integration test
# under ASan+UBSan and the fuzz targets, so the libraries are compiled once for both. It is
# built without the precompiled header, which the other trees use: there a file that forgets
# an include still compiles, here it does not.
# The namespace tests other than the relay's are not built there; ctest lists them as *_NOT_BUILT.
asan_build() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan --target base/all proto/all control/all relay/all client/all nameshield/all daemon/all cli/all \
    desktop/all fuzz/all kestrune_client_relay_tests kestrune_relay_system_tests
}
# The system tests mostly wait on timers and the network (about one CPU second in five), so the
# sanitized tree is built meanwhile, at the lowest priority: the programs under test still get a
# core the moment they wake. Its own process group, so that a failing run leaves no compiler behind.
asan_log=$(mktemp)
asan_pid=
stop_asan_build() {
  if [ -n "$asan_pid" ]; then
    kill -TERM -- "-$asan_pid" 2>/dev/null || true
    wait "$asan_pid" 2>/dev/null || true
  fi
  rm -f "$asan_log"
}
trap 'stop_asan_build; report' EXIT
export -f asan_build
start_asan_build() {
  setsid nice -n 19 bash -c asan_build >"$asan_log" 2>&1 &
  asan_pid=$!
}
finish_asan_build() {
  local status=0
  wait "$asan_pid" || status=$?
  asan_pid=
  cat "$asan_log"
  return "$status"
}
# System tests build namespaces with fixed names per process and share the CPU with the
# programs they start: they run one at a time.
start_asan_build
phase "system tests (asan tree building at nice 19)" ctest --preset ci --timeout 600 -L system
phase "build (asan+ubsan, fuzz): the rest" finish_asan_build
phase "tests under asan+ubsan" ctest --preset asan -j2 --timeout 600 -LE system -E '_NOT_BUILT$'
# The relay's namespace tests stop it with sessions spread over its runtimes: only there does a
# fault on its way out (an object freed after the runtime it belongs to) show.
phase "relay in namespaces, asan" ctest --preset asan --timeout 600 -L system -R '^RelaySystem\.'
phase "fuzz" env KESTRUNE_FUZZ_PRESET=asan ./scripts/fuzz.sh "${KESTRUNE_FUZZ_SECONDS:-5}"
# Only the threaded test programs are built under TSan; ctest lists the others as *_NOT_BUILT.
phase "build (tsan, threaded)" tsan_build
phase "tests under tsan" ctest --preset tsan -j2 --timeout 600 -LE system -E '_NOT_BUILT$'
