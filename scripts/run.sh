#!/usr/bin/env bash
# Set-up, build, then the main job: the whole product, live, in network namespaces. Hosted side:
# relays A and B (peered, one key file) and a game server echoing at 198.18.9.9. Player side:
# kestrune-daemon as root with a private /run, kestrune-desktop as the user nobody with its window
# on an Xvfb display, and a game called cs2 that plays 200 datagrams/s and knows nothing of
# Kestrune. The desktop detects the game and raises the tunnel; each second one line of the
# desktop's /api/status; at the end the game's own losses and round trips, the tunnel lowered and
# the rules gone. The page is at http://127.0.0.1:4545 while it runs. Needs root.
#   ./scripts/run.sh [seconds]          the whole product (20 s of play by default)
#   ./scripts/run.sh --tunnel [seconds] the tunnel alone with its route statistics
#   ./scripts/run.sh --relay-pair       a relay pair on loopback, as an operator runs it
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--relay-pair" ]; then
  exec ./scripts/relay-pair.sh
fi
./scripts/setup.sh --run
cmake --preset default >/dev/null
# The programs, their manual pages and what the chosen demo runs, not the tests and benchmarks
# (./scripts/test.sh builds everything).
demo=kestrune_product_demo
[ "${1:-}" = "--tunnel" ] && demo=kestrune_tunnel_demo
cmake --build --preset default --target kestrune_programs "$demo"
if [ "${1:-}" = "--tunnel" ]; then
  exec build/tests/system/kestrune_tunnel_demo "${2:-20}"
fi
exec build/tests/system/kestrune_product_demo "${1:-20}"
