#!/usr/bin/env bash
# Set-up, build, then a relay pair on loopback (route A on 127.0.0.1:443, route B
# on 127.0.0.1:4433) sharing one key file and peered with each other, as an operator runs them.
# Prints the public key clients need; Ctrl-C stops both relays.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --run
cmake --preset default >/dev/null
cmake --build --preset default --target kestrune-relay

relay=build/relay/kestrune-relay
state=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT INT TERM

wait_for() {  # file, text
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "run: relay did not start; its log:" >&2
  cat "$1" >&2
  exit 1
}

# B starts only once A has written the shared key file, so both hold the same key.
RELAY_BIND=127.0.0.1:443 RELAY_PEER=127.0.0.1:4433 RELAY_KEY_PATH="$state/server.key" \
  "$relay" 2> >(tee "$state/a.log" >&2) &
pids+=($!)
wait_for "$state/a.log" "listening for client tunnels"
RELAY_BIND=127.0.0.1:4433 RELAY_PEER=127.0.0.1:443 RELAY_KEY_PATH="$state/server.key" \
  "$relay" 2> >(tee "$state/b.log" >&2) &
pids+=($!)
wait_for "$state/b.log" "listening for client tunnels"

key=$(grep -o 'Public Key (hex): [0-9a-f]\{64\}' "$state/a.log" | awk '{print $4}')
cat <<TXT

Relay pair running: route A 127.0.0.1:443, route B 127.0.0.1:4433 (one key, peered).
Clients use:
  RELAY_SERVER_A=127.0.0.1:443 RELAY_SERVER_B=127.0.0.1:4433 RELAY_PUBLIC_KEY=$key
Try the command-line client in another terminal:
  ROUTE_A=127.0.0.1:443 ROUTE_B=127.0.0.1:4433 build/client/kestrune-client
Ctrl-C stops the relays.
TXT
wait
