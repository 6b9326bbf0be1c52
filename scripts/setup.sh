#!/usr/bin/env bash
# Installs every Debian package needed to build, test, benchmark and run Kestrune; with --run,
# only those that ./scripts/run.sh needs. Idempotent: prints nothing and touches nothing when
# everything is present.
set -euo pipefail

# What ./scripts/run.sh needs: the build (with the test drivers' libraries, as the demo is built
# beside them), the manual pages, and what the demo's programs run.
run_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libsodium-dev
  libexpected-dev libjemalloc-dev libgtest-dev libgmock-dev libbenchmark-dev scdoc
  iproute2 iptables procps python3 iputils-ping traceroute xdg-utils
  # the desktop's window under a virtual X server
  xvfb python3-gi python3-xlib gir1.2-webkit2-4.1 gir1.2-ayatanaappindicator3-0.1 xdotool imagemagick
)
# What the tests, benchmarks, fuzzing and packaging need besides.
test_packages=(
  clang-14 libclang-rt-14-dev b3sum
  # system tests and the tools they drive
  socat dnsutils dnsmasq dnsperf
  # the desktop's page in a headless browser
  chromium chromium-driver python3-selenium fonts-noto-color-emoji
  # the Debian packages: their checker, and what the kestrune package depends on beyond the above
  lintian curl pkexec
  # the relay's metrics: the scraping server and its format checker
  prometheus
  # the daemon's unit under real systemd: a Debian root booted in a container
  mmdebstrap systemd-container
)
packages=("${run_packages[@]}")
[ "${1:-}" = "--run" ] || packages+=("${test_packages[@]}")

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
