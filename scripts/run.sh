#!/usr/bin/env bash
# Set-up, build, then the main job: the whole road of a game datagram, live. In network
# namespaces it starts relays A and B (peered, one key file), a game server echoing at
# 198.18.9.9, and the tunnel on the player's tun_ks0; a game plays through it at 200 datagrams/s
# while the tunnel's route statistics are printed. Needs root. Optional argument: seconds (20).
# KESTRUNE_REDUNDANCY=off|always|fec|adaptive picks the mode (adaptive by default).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/tests/system/kestrune_tunnel_demo "${1:-20}"
