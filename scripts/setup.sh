#!/usr/bin/env bash
# Installs every Debian package needed to build, test, benchmark and run Kestrune.
# Idempotent: prints nothing and touches nothing when everything is present.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libsodium-dev
  libexpected-dev libjemalloc-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev b3sum
  # system tests and the tools they drive
  iproute2 iptables socat dnsutils dnsmasq dnsperf procps python3
  # the desktop's page in a headless browser and its window under a virtual X server
  chromium chromium-driver python3-selenium xvfb python3-gi python3-xlib gir1.2-webkit2-4.1
  gir1.2-ayatanaappindicator3-0.1 xdotool imagemagick fonts-noto-color-emoji
  # the Debian packages: their checker, the manual pages' source format, and what the kestrune
  # package depends on beyond the above
  lintian scdoc curl pkexec iputils-ping traceroute xdg-utils
  # the daemon's unit under real systemd: a Debian root booted in a container
  mmdebstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
