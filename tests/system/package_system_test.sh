#!/usr/bin/env bash
# The Debian packages as a player and an operator get them: both are packed from the build tree
# this test runs in (no rebuild), checked by lintian, installed with apt-get, their programs run
# from /usr/bin and their units verified; then both are purged and nothing of them may be left.
# Root only: it changes the machine's package database, and always purges before it ends.
set -euo pipefail

build=$(cd "${1:?usage: $0 <build directory> <program>...}" && pwd)
shift
programs=("$@")
# shellcheck source=tests/system/script_helpers.sh
source "$(dirname "$0")/script_helpers.sh"

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian apt-get systemd-analyze unshare setpriv curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
for package in kestrune kestrune-relay; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    skip "$package is installed on this machine and this test would purge it"
  fi
done
for program in "${programs[@]}"; do
  if [ ! -x "$program" ]; then
    echo "FAIL: $program is not built; the packages hold what is built"
    exit 1
  fi
done

work=$(mktemp -d /tmp/kestrune-package.XXXXXX)
purge() {
  local installed=()
  for package in kestrune kestrune-relay; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
      installed+=("$package")
    fi
  done
  if [ ${#installed[@]} -gt 0 ]; then
    dpkg --purge "${installed[@]}" >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log"
  fi
}
# The relay's state directory as systemd makes it for the service (a dynamic user's directory
# under /var/lib/private, linked from /var/lib), holding the key; only when this machine has none.
state=/var/lib/private/kestrune-relay
state_link=/var/lib/kestrune-relay
made_state=
made_private=
finish() {
  local status=$?
  purge
  if [ -n "$made_state" ]; then
    rm -rf "$state" "$state_link"
    [ -n "$made_private" ] && rmdir /var/lib/private 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

echo "=== cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
player_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrune_[^/]*\.deb$' || true)
relay_deb=$(printf '%s\n' "${debs[@]}" | grep '/kestrune-relay_[^/]*\.deb$' || true)
if [ ${#debs[@]} -ne 2 ] || [ -z "$player_deb" ] || [ -z "$relay_deb" ]; then
  cat "$work/cpack.log"
  echo "FAIL: expected kestrune_*.deb and kestrune-relay_*.deb, got: ${debs[*]}"
  exit 1
fi
for deb in "${debs[@]}"; do
  echo "--- $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
done

echo "=== lintian (an error or warning but initial-upload-closes-no-bugs fails; notes are listed)"
# As root lintian unpacks as root, which it accepts with a note. A first upload closes no bug
# report: the one warning that has nothing to mend.
if ! lintian --fail-on error --display-info --tag-display-limit 0 "${debs[@]}" 2>&1 | tee "$work/lintian.log"; then
  fail "lintian reports errors"
fi
if tags=$(grep -E '^[EW]: ' "$work/lintian.log" | grep -v ': initial-upload-closes-no-bugs'); then
  fail "lintian reports: $tags"
fi

# Paths of the packages that were not there before: after the purge they must be gone again,
# directories included. Shared directories such as /usr/bin stay.
declare -A existed=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] && existed[$path]=1
done < <(for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||'; done | grep -v '^/*$' | sort -u)

echo "=== apt-get install"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "$player_deb" "$relay_deb" \
  >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: apt-get install"
  exit 1
fi
listed=$(dpkg -L kestrune kestrune-relay | grep '^/' | grep -v '^/\.$' | sort -u)

echo "=== the programs run from /usr/bin"
# Each program, run the way that makes it print a refusal and exit without touching anything:
# expected exit status and a piece of what it prints.
check_program() {
  local expected_status=$1 expected_text=$2
  shift 2
  local output status=0
  output=$("$@" 2>&1) || status=$?
  if [ "$status" -ne "$expected_status" ] || ! grep -qF -- "$expected_text" <<<"$output"; then
    fail "$* exited $status (expected $expected_status) printing: $output"
  else
    echo "ok: $* -> $status, \"$expected_text\""
  fi
}
check_program 1 "Error: " env RELAY_BIND=not-an-address /usr/bin/kestrune-relay
check_program 1 "ROUTE_A is not a socket address" env ROUTE_A=not-an-address /usr/bin/kestrune-client
check_program 1 "invalid listen address 127.0.0.1:not-a-port" env PORT=not-a-port /usr/bin/kestrune-nameshield
check_program 1 "must run as root" setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/kestrune-daemon --cleanup
check_program 64 "usage: kestrune status" /usr/bin/kestrune

# The desktop takes no arguments: it runs as an ordinary user without HOME (so no window) in a
# network namespace of its own and must serve its page there. It finds no daemon, so it must
# come up anyway, within its bootstrap's waits.
desktop_check=$(
  cat <<'EOF'
set -u
ip link set lo up
setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  KS_ENABLE_PROBING=0 NO_COLOR=1 /usr/bin/kestrune-desktop >"$1" 2>&1 &
desktop=$!
trap 'kill -INT $desktop 2>/dev/null; sleep 0.5; kill -KILL $desktop 2>/dev/null; wait $desktop 2>/dev/null' EXIT
for _ in $(seq 300); do
  page=$(curl -sf --max-time 2 http://127.0.0.1:4545/ || true)
  if grep -q Kestrune <<<"$page"; then
    echo "ok: /usr/bin/kestrune-desktop serves its page on 127.0.0.1:4545"
    exit 0
  fi
  kill -0 $desktop 2>/dev/null || break
  sleep 0.1
done
echo "kestrune-desktop did not serve its page; it printed:"
cat "$1"
exit 1
EOF
)
if ! timeout 60 unshare --net bash -c "$desktop_check" desktop-check "$work/desktop.log"; then
  fail "kestrune-desktop from /usr/bin"
fi

echo "=== systemd-analyze verify"
for unit in /lib/systemd/system/kestrune-daemon.service /lib/systemd/system/kestrune-relay.service; do
  if [ ! -f "$unit" ]; then
    fail "$unit is not installed"
  elif output=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$output" ]; then
    echo "ok: $unit"
  else
    # A directive systemd cannot parse is only a warning to it, and lost from the unit.
    fail "systemd-analyze verify $unit: $output"
  fi
done

echo "=== systemd-analyze security (offline, at most 3.5)"
# Read from the installed files; daemon_unit_system_test.sh rates the daemon's unit under a
# running systemd and proves that its work still succeeds under that confinement.
for unit in /lib/systemd/system/kestrune-daemon.service /lib/systemd/system/kestrune-relay.service; do
  [ -f "$unit" ] || continue
  if output=$(systemd-analyze security --offline=yes --threshold=35 --no-pager "$unit" 2>&1); then
    echo "ok: $(grep -o 'Overall exposure level.*' <<<"$output")"
  else
    fail "systemd-analyze security $unit: $(grep '✗\|Overall' <<<"$output")"
  fi
done

echo "=== what the packages hold"
for program in kestrune-relay.8 kestrune-daemon.8 kestrune-nameshield.8 kestrune-desktop.1 kestrune-client.1 kestrune.1; do
  # Each program's manual page, readable by man without a warning.
  page=/usr/share/man/man${program##*.}/$program.gz
  if [ ! -f "$page" ]; then
    fail "$page is not installed"
  elif ! warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
    [ -n "$warnings" ]; then
    fail "man $page: $warnings"
  fi
done
for path in /usr/share/polkit-1/actions/org.kestrune.daemon.policy \
  /usr/share/applications/org.kestrune.Kestrune.desktop \
  /usr/share/metainfo/org.kestrune.Kestrune.metainfo.xml \
  /usr/share/icons/hicolor/256x256/apps/kestrune.png; do
  [ -f "$path" ] || fail "$path is not installed"
done
if command -v appstreamcli >/dev/null; then
  # Software centres show the program from this file; an invalid one is dropped silently.
  if ! output=$(appstreamcli validate --no-net /usr/share/metainfo/org.kestrune.Kestrune.metainfo.xml 2>&1); then
    fail "appstreamcli validate: $output"
  fi
else
  echo "appstreamcli is not installed: the AppStream data is not validated"
fi
if ! dpkg-query -W -f='${Conffiles}\n' kestrune-relay | grep -q '^ /etc/default/kestrune-relay '; then
  fail "/etc/default/kestrune-relay is not a conffile of kestrune-relay"
fi
if ! grep -q '^EnvironmentFile=-/etc/default/kestrune-relay$' /lib/systemd/system/kestrune-relay.service; then
  fail "kestrune-relay.service does not read /etc/default/kestrune-relay"
fi

echo "=== apt-get purge"
if [ -e "$state" ] || [ -e "$state_link" ] || [ -L "$state_link" ]; then
  echo "$state or $state_link exists already: the purge of the relay's key is not checked"
else
  [ -d /var/lib/private ] || made_private=1
  made_state=1
  install -d -m 0700 /var/lib/private "$state"
  head -c 32 /dev/urandom >"$state/server.key"
  ln -s private/kestrune-relay "$state_link"
fi
if ! apt-get purge -y -q -o DPkg::Lock::Timeout=120 kestrune kestrune-relay >"$work/purge.log" 2>&1; then
  cat "$work/purge.log"
  fail "apt-get purge"
fi
# The removal undoes what a daemon may have left behind.
grep -q 'Nothing to clean up\|kestrune_daemon' "$work/purge.log" || fail "removal did not run kestrune-daemon --cleanup"
for package in kestrune kestrune-relay; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
    fail "$package is still known to dpkg: $(dpkg-query -W -f='${Status}' "$package")"
  fi
done
left=0
while read -r path; do
  if [ -z "${existed[$path]:-}" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
    fail "$path is left after the purge"
    left=$((left + 1))
  fi
done <<<"$listed"
[ -e /etc/default/kestrune-relay ] && fail "/etc/default/kestrune-relay is left after the purge"
if [ -n "$made_state" ] && { [ -e "$state" ] || [ -L "$state_link" ]; }; then
  fail "the relay's state directory with its key is left after the purge"
fi
echo "$(wc -l <<<"$listed") paths were installed; $left left behind"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "packages: built, lintian-clean, installed, run, purged"
