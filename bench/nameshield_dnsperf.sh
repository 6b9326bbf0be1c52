#!/usr/bin/env bash
# Cache-hit queries per second of kestrune-nameshield divided by those of dnsmasq with its cache
# on: same machine, same query set, dnsperf as the client, short alternating rounds.
#
# Everything runs inside one network namespace without a default route. An authoritative dnsmasq
# on a second loopback address (outside 127/8, so the forwarder takes it as a server) is the
# namespace's name server (/etc/netns/<ns>/resolv.conf); the forwarder and a caching dnsmasq
# listen on the namespace's 127.0.0.1; the public resolvers the forwarder also races fail locally.
#
# Usage: bench/nameshield_dnsperf.sh [path/to/kestrune-nameshield]   (as root)
# Environment: KESTRUNE_BENCH_SECONDS per measurement (default 3), KESTRUNE_BENCH_ROUNDS (default 5),
#   KESTRUNE_BENCH_NAMES (default 1000), KESTRUNE_BENCH_CLIENTS (dnsperf -c, default 4),
#   KESTRUNE_BENCH_OUTSTANDING (dnsperf -q, default 100).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/nameshield/kestrune-nameshield}
seconds=${KESTRUNE_BENCH_SECONDS:-3}
rounds=${KESTRUNE_BENCH_ROUNDS:-5}
names=${KESTRUNE_BENCH_NAMES:-1000}
clients=${KESTRUNE_BENCH_CLIENTS:-4}
outstanding=${KESTRUNE_BENCH_OUTSTANDING:-100}

if [ "$(id -u)" -ne 0 ]; then echo "nameshield-dnsperf: SKIPPED: needs root for a network namespace"; exit 0; fi
for tool in dnsperf dnsmasq ip; do
  command -v "$tool" >/dev/null || { echo "nameshield-dnsperf: SKIPPED: $tool is not installed"; exit 0; }
done
[ -x "$bin" ] || { echo "nameshield-dnsperf: $bin not built" >&2; exit 1; }
bin=$(realpath "$bin")

ns=ks-dnsperf-$$
work=$(mktemp -d)
pids=()
netns_etc_created=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
  [ "$netns_etc_created" = 1 ] && rmdir /etc/netns 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" addr add 198.18.99.1/32 dev lo
[ -d /etc/netns ] || netns_etc_created=1
mkdir -p "/etc/netns/$ns"
echo "nameserver 198.18.99.1" >"/etc/netns/$ns/resolv.conf"

# One A record per name, all under a zone only the authoritative server answers.
: >"$work/hosts"
: >"$work/queries"
for i in $(seq 1 "$names"); do
  echo "198.51.100.$(( i % 250 + 1 )) bench-$i.test" >>"$work/hosts"
  echo "bench-$i.test A" >>"$work/queries"
done
chmod 0644 "$work/hosts"

common=(--keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --user=root --pid-file=)
ip netns exec "$ns" dnsmasq "${common[@]}" --listen-address=198.18.99.1 --port=53 --local=/test/ \
  --addn-hosts="$work/hosts" --local-ttl=3600 --cache-size=0 2>"$work/authoritative.log" &
pids+=($!)
ip netns exec "$ns" dnsmasq "${common[@]}" --listen-address=127.0.0.1 --port=5300 --server=198.18.99.1 \
  --cache-size=10000 2>"$work/dnsmasq.log" &
pids+=($!)
ip netns exec "$ns" env PORT=5354 KESTRUNE_LOG=warn NO_COLOR=1 "$bin" 2>"$work/nameshield.log" &
pids+=($!)
sleep 1

run_dnsperf() {  # port, seconds -> queries per second
  ip netns exec "$ns" dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$2" -c "$clients" -q "$outstanding" \
    >"$work/dnsperf-$1.log" 2>&1 || true
  awk '/Queries per second:/ {print $4}' "$work/dnsperf-$1.log"
}
lost() { awk '/Queries lost:/ {print $3}' "$work/dnsperf-$1.log"; }

# Warm both caches with every name, then measure hits only.
for port in 5354 5300; do
  ip netns exec "$ns" dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -n 1 -c 1 -q 20 >/dev/null 2>&1 || true
done
# The machine is shared and noisy: measure in short alternating rounds and report medians, so a
# burst of outside load hits both servers alike.
ratios=()
ns_all=()
dm_all=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    a=$(run_dnsperf 5354 "$seconds"); b=$(run_dnsperf 5300 "$seconds")
  else
    b=$(run_dnsperf 5300 "$seconds"); a=$(run_dnsperf 5354 "$seconds")
  fi
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo "nameshield-dnsperf: dnsperf produced no figure" >&2
    cat "$work"/dnsperf-*.log "$work/nameshield.log" >&2
    exit 1
  fi
  ns_all+=("$a"); dm_all+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
  printf 'round %d: kestrune-nameshield %.0f q/s (lost %s), dnsmasq %.0f q/s (lost %s), ratio %s\n' \
    "$round" "$a" "$(lost 5354)" "$b" "$(lost 5300)" "${ratios[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf 'kestrune-nameshield cache hits: %.0f queries/s (median)\n' "$(median "${ns_all[@]}")"
printf 'dnsmasq cache hits:             %.0f queries/s (median)\n' "$(median "${dm_all[@]}")"
printf 'ratio nameshield/dnsmasq: %.2f (median of %d rounds; target >= 1.0)\n' "$(median "${ratios[@]}")" "$rounds"
