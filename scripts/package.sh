#!/usr/bin/env bash
# Builds the two Debian packages from an optimised build of the five programs alone (preset
# `package`, build-package/) and prints their paths:
#   kestrune_<version>_<arch>.deb        the player's programs, the daemon's service and menu entry
#   kestrune-relay_<version>_<arch>.deb  the relay, its service and /etc/default/kestrune-relay
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset package >/dev/null
cmake --build --preset package
out=build-package/packages
rm -f "$out"/*.deb
cpack --config build-package/CPackConfig.cmake -B "$out" >/dev/null
find "$(pwd)/$out" -maxdepth 1 -name '*.deb' | sort
