#!/usr/bin/env bash
# The kestrune package as a player installs and uses it, under real systemd: a minimal Debian
# root (mmdebstrap, cached in the build tree) booted with systemd-nspawn inside the player's test
# network namespace, two real relays in a namespace next to it and, behind them, a game server
# that ties each session to the address it first came from. No namespace has a default route.
#  - The player, in a login session of their own, starts kestrune-desktop; it starts the unit
#    through pkexec, which polkit grants by a rule for that user; a known game started in that
#    session reaches the server from the relays' address; `systemctl stop` gives back every rule.
#  - The unit's confinement still lets the daemon raise the tunnel, steer a game of the player's
#    uid in a cgroup delegated to that uid (as a session's apps are) and switch DNS, undo all of
#    it at `systemctl stop` or after a kill, and rates at most 3.5 in `systemd-analyze security`.
#  - `apt-get purge kestrune` leaves no file, user, unit or runtime state behind.
# Root only; it changes nothing outside its namespaces, its container and its work directory.
set -euo pipefail

build=$(cd "${1:?usage: $0 <build directory> <kestrune-daemon> <kestrune-desktop> <kestrune-relay> <game stand-in>}" && pwd)
daemon_bin=${2:?}
desktop_bin=${3:?}
relay_bin=${4:?}
game_bin=${5:?}
max_exposure=3.5

# shellcheck source=tests/system/script_helpers.sh
source "$(dirname "$0")/script_helpers.sh"
ok() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || skip "booting a container and making network namespaces needs root"
for tool in systemd-nspawn mmdebstrap cpack dpkg-deb dpkg-query ip nsenter findmnt sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
for program in "$daemon_bin" "$desktop_bin" "$relay_bin" "$game_bin"; do
  if [ ! -x "$program" ]; then
    echo "FAIL: $program is not built"
    exit 1
  fi
done
[ -c /dev/net/tun ] || skip "/dev/net/tun is missing: the tunnel cannot be made here"
# The container's systemd needs a cgroup2 hierarchy of its own: on a hybrid host that is the
# unified mount, which nspawn then hands to the container as its whole /sys/fs/cgroup.
cgroup2=$(findmnt -rn -t cgroup2 -o TARGET | head -n 1)
[ -n "$cgroup2" ] || skip "no cgroup2 hierarchy is mounted"

work=$(mktemp -d /tmp/kestrune-unit.XXXXXX)
tag=ksu$$
player_ns=$tag-player
relays_ns=$tag-relays
server_ns=$tag-server
cgroup_dir=$cgroup2/kestrune-unit-$$
nspawn_pid=
leader=
relay_pids=()
server_pid=
finish() {
  local status=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # nspawn answers SIGTERM with an orderly power-off of the container.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 150); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  for pid in "${relay_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${relay_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  ip netns del "$player_ns" 2>/dev/null || true
  ip netns del "$relays_ns" 2>/dev/null || true
  ip netns del "$server_ns" 2>/dev/null || true
  if [ -d "$cgroup_dir" ]; then find "$cgroup_dir" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

echo "=== the Debian root"
# What the container needs besides systemd: the commands the daemon and the desktop run,
# systemd-resolved for resolvectl, socat to talk to the control socket, polkit with pkexec and
# logind's PAM module for the player's session, and the libraries the daemon and the desktop link
# (the package's other dependencies, the window's GTK and WebKitGTK, are of no use here).
packages=(systemd systemd-sysv dbus systemd-resolved iproute2 iptables iputils-ping procps socat
  polkitd pkexec libpam-systemd)
mapfile -t libraries < <(for program in "$daemon_bin" "$desktop_bin"; do ldd "$program"; done |
  awk '$3 ~ /^\// {print $3}' | xargs -r realpath |
  xargs -r dpkg-query -S 2>/dev/null | cut -d: -f1 | grep -v '^libc6$' | sort -u)
packages+=("${libraries[@]}")
include=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)
cache_dir=$build/kestrune-unit-test
cache=$cache_dir/root-$(printf 'bookworm minbase %s' "$include" | sha256sum | cut -c1-16).tar
if [ ! -f "$cache" ]; then
  mkdir -p "$cache_dir"
  rm -rf "$cache_dir"/root-*
  # mmdebstrap takes the format from the name's ending.
  partial=${cache%.tar}.partial.tar
  echo "mmdebstrap --variant=minbase --include=$include bookworm (cached in $cache_dir)"
  if ! mmdebstrap --variant=minbase --include="$include" bookworm "$partial" >"$work/mmdebstrap.log" 2>&1; then
    rm -rf "$partial"
    if grep -qiE 'could not resolve|failed to fetch|unable to connect|temporary failure|connection (refused|timed out)|network is unreachable' "$work/mmdebstrap.log"; then
      skip "mmdebstrap cannot reach the Debian mirror: $(grep -iE 'resolve|fetch|connect|unreachable' "$work/mmdebstrap.log" | head -n 1)"
    fi
    cat "$work/mmdebstrap.log"
    echo "FAIL: mmdebstrap"
    exit 1
  fi
  mv "$partial" "$cache"
fi
root=$work/root
mkdir "$root"
# With the file capabilities, which let a user's ping open its raw socket.
tar -C "$root" --xattrs --xattrs-include='*' -xf "$cache"

echo "=== the kestrune package"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
player_deb=$(find "$work/out" -maxdepth 1 -name 'kestrune_*.deb' | head -n 1)
[ -n "$player_deb" ] || {
  cat "$work/cpack.log"
  echo "FAIL: cpack made no kestrune_*.deb"
  exit 1
}
cp "$player_deb" "$root/root/kestrune.deb"

echo "=== relays, the game server and the player's network namespace"
ip netns add "$player_ns"
ip netns add "$relays_ns"
ip netns add "$server_ns"
for ns in "$player_ns" "$relays_ns" "$server_ns"; do ip -n "$ns" link set lo up; done
ip link add ksu0 netns "$player_ns" type veth peer name ksu1 netns "$relays_ns"
ip link add ksu2 netns "$relays_ns" type veth peer name ksu3 netns "$server_ns"
# Relay A and relay B answer on one link, each on a subnet of its own. Behind them the game
# server, 198.18.9.9, sees the relays from 198.18.3.1, and the player, whose datagrams the relays'
# namespace routes as the player's provider would, from 198.18.1.1. No default route: nothing
# leaves these namespaces.
ip -n "$player_ns" addr add 198.18.1.1/24 dev ksu0
ip -n "$player_ns" addr add 198.18.2.1/24 dev ksu0
ip -n "$relays_ns" addr add 198.18.1.2/24 dev ksu1
ip -n "$relays_ns" addr add 198.18.2.2/24 dev ksu1
ip -n "$relays_ns" addr add 198.18.3.1/24 dev ksu2
ip -n "$server_ns" addr add 198.18.3.2/24 dev ksu3
ip -n "$server_ns" addr add 198.18.9.9/32 dev lo
for link in "$player_ns ksu0" "$relays_ns ksu1" "$relays_ns ksu2" "$server_ns ksu3"; do
  read -r ns dev <<<"$link"
  ip -n "$ns" link set "$dev" up
done
ip netns exec "$relays_ns" sysctl -qw net.ipv4.ip_forward=1
ip -n "$relays_ns" route add 198.18.9.9/32 via 198.18.3.2
ip -n "$server_ns" route add 198.18.1.0/24 via 198.18.3.1
# The player's direct road to the game server, the one a game takes without the tunnel (and the
# one the direct round trip is pinged on). Wider than a host route, as a default route would be:
# the tunnel's host route for the server replaces and removes only its own /32.
ip -n "$player_ns" route add 198.18.9.0/24 via 198.18.1.2
ip netns exec "$server_ns" "$game_bin" serve 198.18.9.9:27015 >"$work/server.log" 2>&1 &
server_pid=$!

start_relay() { # bind, peer, log
  ip netns exec "$relays_ns" env RELAY_BIND="$1" RELAY_PEER="$2" RELAY_KEY_PATH="$work/relay.key" \
    KESTRUNE_LOG=info NO_COLOR=1 "$relay_bin" >"$3" 2>&1 &
  relay_pids+=($!)
  for _ in $(seq 100); do
    grep -q 'listening for client tunnels' "$3" && return 0
    sleep 0.1
  done
  cat "$3"
  echo "FAIL: relay on $1 did not start"
  exit 1
}
# B starts once A has written the key file, so both hold the same key.
start_relay 198.18.1.2:4500 198.18.2.2:4500 "$work/relay-a.log"
start_relay 198.18.2.2:4500 198.18.1.2:4500 "$work/relay-b.log"
key=$(grep -o 'Public Key (hex): [0-9a-f]\{64\}' "$work/relay-a.log" | awk '{print $4}')
for _ in $(seq 100); do
  grep -q 'server ready' "$work/server.log" && break
  sleep 0.1
done
grep -q 'server ready' "$work/server.log" || {
  cat "$work/server.log"
  echo "FAIL: the game server did not start"
  exit 1
}
# The senders the game server saw since the last call, as "addr=count ..." (and REFUSED n, the
# datagrams of a known session it refused from another address since its start).
server_sources() {
  local before
  before=$(wc -l <"$work/server.log")
  kill -USR1 "$server_pid"
  for _ in $(seq 100); do
    if tail -n "+$((before + 1))" "$work/server.log" | grep -q '^REFUSED'; then
      tail -n "+$((before + 1))" "$work/server.log" | sed -n 's/^SOURCES *//p; s/^REFUSED /REFUSED=/p' | paste -sd' ' -
      return 0
    fi
    sleep 0.05
  done
  echo "no report from the game server"
}
mkdir -p "$root/etc/kestrune"
cat >"$root/etc/kestrune/daemon.env" <<EOF
RELAY_SERVER_A=198.18.1.2:4500
RELAY_SERVER_B=198.18.2.2:4500
RELAY_PUBLIC_KEY=$key
KESTRUNE_LOG=debug
NO_COLOR=1
EOF

echo "=== boot"
mkdir "$cgroup_dir"
# nspawn without a service manager of its own on the host runs the container in the cgroup it is
# started in (--keep-unit); a fresh one keeps the container's systemd off everything else. The
# container gets CAP_NET_ADMIN, which nspawn grants only to networks it made itself: a player's
# machine has it.
(
  echo "$BASHPID" >"$cgroup_dir/cgroup.procs"
  exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q -D "$root" -b --register=no --keep-unit \
    --console=passive --capability=CAP_NET_ADMIN --network-namespace-path="/run/netns/$player_ns"
) >"$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 200); do
  leader=$(pgrep -P "$nspawn_pid" | head -n 1 || true)
  [ -n "$leader" ] && [ "$(readlink "/proc/$leader/exe" 2>/dev/null)" != "$(readlink "/proc/$nspawn_pid/exe")" ] && break
  leader=
  sleep 0.1
done
if [ -z "$leader" ]; then
  cat "$work/boot.log"
  echo "FAIL: systemd-nspawn did not start the container"
  exit 1
fi
in_container() { nsenter -t "$leader" -a "$@"; }
# Output of a command in the container for a check, whatever its exit status.
capture() { in_container "$@" 2>&1 || true; }
# Until its manager listens, systemctl cannot ask it anything.
for _ in $(seq 300); do
  state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
  grep -q 'Failed to connect' <<<"$state" || break
  sleep 0.2
done
if [ "$state" != running ]; then
  in_container systemctl --failed --no-pager 2>&1 || true
  cat "$work/boot.log"
  echo "FAIL: the container's systemd is '$state', not running"
  exit 1
fi
ok "the container's systemd is running"

# One request line on the control socket, as root or as another uid, inside the container.
request() { # line [uid]
  local who=()
  [ -n "${2:-}" ] && who=(setpriv --reuid="$2" --regid="$2" --clear-groups)
  printf '%s\n' "$1" | in_container "${who[@]}" timeout 5 socat - UNIX-CONNECT:/run/kestrune.sock 2>&1 || true
}
# Requests that change something come from the player, as the desktop sends them.
expect_reply() { # what, line, text
  local reply
  reply=$(request "$2" 1000)
  if grep -qF -- "$3" <<<"$reply"; then ok "$1"; else fail "$1: $2 answered: $reply"; fi
}
# Polls a command inside the container until its output matches (at most 10 s).
wait_for() { # extended regular expression, command...
  local pattern=$1 out=
  shift
  for _ in $(seq 100); do
    out=$(capture "$@" 2>&1 || true)
    grep -qE -- "$pattern" <<<"$out" && return 0
    sleep 0.1
  done
  echo "$out"
  return 1
}

# What a package and its service could leave behind: files on the root, in /run and in the
# temporary directories, users and groups, units systemd knows, cgroups. Left out is what the
# system changes by itself meanwhile (logs, caches, dpkg's and systemd's own records) and the
# player's home, which is theirs.
system_state() {
  capture find / /run /tmp /var/tmp -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /var/log \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/systemd/timers -o -path /run/systemd \
    -o -path /run/user -o -path /run/log -o -path /run/dbus -o -path /run/agetty.reload -o -path /home/player \
    -o -path /root/ks-test \
    -o -name '*-old' -o -path /var/lib/dpkg/triggers \) -prune -o -print | sort -u
  echo "--- users"
  capture getent passwd | cut -d: -f1
  echo "--- groups"
  capture getent group | cut -d: -f1
  echo "--- units"
  capture systemctl list-units --all --plain --no-legend 'kestrune*'
  capture systemctl list-unit-files --no-legend 'kestrune*'
  echo "--- cgroups"
  capture find /sys/fs/cgroup -name '*kestrune*'
}
# The player's network state that the daemon changes and must give back: firewall tables,
# policy rules, every routing table, links, and the DNS servers and domains of resolved.
net_state() {
  for table in filter mangle nat raw; do capture iptables -t "$table" -S; done
  capture ip rule show
  capture ip -4 route show table all
  capture ip -br link show | awk '{print $1}'
  capture resolvectl dns
  capture resolvectl domain
}
# Stops the unit and checks that it took every change back.
expect_stopped_clean() { # network state before the start
  in_container systemctl stop kestrune-daemon.service || fail "systemctl stop kestrune-daemon.service"
  local result after
  result=$(capture systemctl show -P Result kestrune-daemon.service)
  [ "$result" = success ] && ok "stopped cleanly" || fail "the unit's result is $result"
  after=$(net_state)
  if [ "$after" = "$1" ]; then
    ok "firewall rules, policy rules, routes, links and resolved's settings are as before the start"
  else
    fail "left after the stop: $(diff <(echo "$1") <(echo "$after") || true)"
  fi
  in_container test -d /sys/fs/cgroup/kestrune-game && fail "kestrune-game is left" || ok "kestrune-game is gone"
  in_container test -e /run/kestrune.sock && fail "/run/kestrune.sock is left" || ok "the socket is gone"
}
# Commands for wait_for: one request as root, run inside the container.
status_request=(bash -c "printf '%s\n' '{\"cmd\":\"STATUS\"}' | socat - UNIX-CONNECT:/run/kestrune.sock")
ping_request=(bash -c "printf '%s\n' '{\"cmd\":\"PING\"}' | socat - UNIX-CONNECT:/run/kestrune.sock")

echo "=== the player, before the package"
# The player's game goes where games are installed, under the name of a known game. The polkit
# rule is what an administrator writes to let this player start the service without a password,
# from an active session only (polkit counts a session as local only when it has a seat, which
# none has in a container without a console).
in_container useradd -m -u 1000 player
install -D -m 0755 "$game_bin" "$root/usr/local/games/cs2"
mkdir -p "$root/root/ks-test"
cat >"$root/etc/polkit-1/rules.d/60-kestrune-player.rules" <<'RULES'
polkit.addRule(function (action, subject) {
  if (subject.user != "player" || !subject.active) return polkit.Result.NOT_HANDLED;
  var pkexec = action.id == "org.freedesktop.policykit.exec" &&
      /^\/(usr\/)?bin\/systemctl start kestrune-daemon\.service$/.test(action.lookup("command_line"));
  var systemd = action.id == "org.freedesktop.systemd1.manage-units" &&
      action.lookup("unit") == "kestrune-daemon.service" && action.lookup("verb") == "start";
  return pkexec || systemd ? polkit.Result.YES : polkit.Result.NOT_HANDLED;
});
RULES
before_package=$(system_state)

echo "=== install"
if ! in_container dpkg --force-depends -i /root/kestrune.deb >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log"
  echo "FAIL: dpkg -i kestrune.deb"
  exit 1
fi
in_container systemctl daemon-reload
if output=$(in_container systemd-analyze verify kestrune-daemon.service 2>&1) && [ -z "$output" ]; then
  ok "systemd-analyze verify kestrune-daemon.service"
else
  fail "systemd-analyze verify kestrune-daemon.service: $output"
fi

echo "=== systemd-analyze security (online)"
in_container systemd-analyze security --no-pager kestrune-daemon.service >"$work/security.log" 2>&1 || true
grep '✗' "$work/security.log" || true
exposure=$(grep -o 'Overall exposure level for kestrune-daemon.service: [0-9.]*' "$work/security.log" | awk '{print $NF}')
if [ -z "$exposure" ]; then
  cat "$work/security.log"
  fail "systemd-analyze security printed no exposure level"
elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
  ok "exposure $exposure (at most $max_exposure)"
else
  fail "exposure $exposure, more than $max_exposure"
fi

echo "=== the player's first start"
# A login session of the player's (PAM's login stack, pam_systemd), as a desktop session has, with
# a display set: kestrune-desktop then starts the unit through pkexec, as from the menu.
net_before=$(net_state)
in_container systemd-run -q --uid=player -p PAMName=login --unit=ks-desktop -p KillSignal=SIGINT \
  -p StandardOutput=file:/root/ks-test/desktop.log -p StandardError=inherit \
  -E DISPLAY=:0 -E KS_PROBE_HOST=198.18.1.2 -E KESTRUNE_LOG=info -E NO_COLOR=1 /usr/bin/kestrune-desktop
if wait_for 'Kestrune Desktop UI listening' cat /root/ks-test/desktop.log >/dev/null; then
  ok "the desktop serves its page"
else
  fail "the desktop did not start: $(capture cat /root/ks-test/desktop.log)"
fi
log=$(capture cat /root/ks-test/desktop.log)
session=$(capture loginctl show-user player -P Sessions)
[ -n "$session" ] && ok "the player has a login session ($session)" || fail "the player has no login session"
if grep -q 'Attempting to start kestrune-daemon.service via systemctl' <<<"$log" &&
  grep -q 'Daemon socket detected via systemd!' <<<"$log" && ! grep -q 'standalone' <<<"$log"; then
  ok "the desktop started the service through systemd"
else
  fail "the desktop did not start the service through systemd: $log"
fi
# pkexec logs what it runs once polkit has said yes; without the rule polkit would want an
# administrator's password, which nothing here can give.
granted=$(capture journalctl -t pkexec -o cat --no-pager)
if grep -q 'player: Executing command \[USER=root\].*\[COMMAND=/usr/bin/systemctl start kestrune-daemon.service\]' <<<"$granted"; then
  ok "polkit let the player's pkexec run systemctl start"
else
  fail "pkexec did not run systemctl start: $granted"
fi
main=$(capture systemctl show -P MainPID kestrune-daemon.service)
status=$(capture cat "/proc/$main/status")
exe=$(capture readlink "/proc/$main/exe")
unit_cgroup=$(capture sed -n 's/^0:://p' "/proc/$main/cgroup")
# CAP_DAC_OVERRIDE (1), CAP_NET_ADMIN (12), CAP_NET_RAW (13); seccomp mode 2 is a filter.
if [ "$exe" = /usr/bin/kestrune-daemon ] && [ "$unit_cgroup" = /system.slice/kestrune-daemon.service ] &&
  grep -q '^CapBnd:[[:space:]]*0000000000003002$' <<<"$status" && grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" &&
  grep -q '^Seccomp:[[:space:]]*2$' <<<"$status"; then
  ok "the daemon runs as the unit, with its capabilities, no new privileges and its system-call filter"
else
  fail "the daemon ($exe in $unit_cgroup) is not confined as the unit says: $(grep -E 'CapBnd|NoNewPrivs|Seccomp' <<<"$status")"
fi

echo "=== a game in the player's session"
in_container systemd-run -q --uid=player -p PAMName=login --unit=ks-cs2 \
  -p StandardOutput=file:/root/ks-test/cs2.log -p StandardError=inherit \
  /usr/local/games/cs2 play 198.18.9.9:27015 50 600
game=$(capture systemctl show -P MainPID ks-cs2.service)
# The scope of the game's own login session, named after the session that PAM opened for it
# before the game began (logind takes the audit session's id): the game may leave that scope for
# the game cgroup before it could be read, and systemd then removes it.
wait_for '^cs2$' cat "/proc/$game/comm" >/dev/null || fail "the game did not start"
game_cgroup=/user.slice/user-1000.slice/session-$(capture cat "/proc/$game/sessionid").scope
if wait_for '^/kestrune-game$' sed -n 's/^0:://p' "/proc/$game/cgroup" >/dev/null &&
  wait_for '"route_a":"198\.18\.1\.2:4500","route_b":"198\.18\.2\.2:4500"' "${status_request[@]}" >/dev/null; then
  ok "the desktop saw the game, raised the tunnel and steered the game (from $game_cgroup)"
else
  fail "the game was not steered: $(capture cat /root/ks-test/desktop.log)"
fi
# The session that began before the tunnel keeps its direct road: the player's own address.
first=$(server_sources)
if [[ "$first" == *198.18.1.1=* ]]; then
  ok "before the tunnel the server saw the game from the player's address ($first)"
else
  fail "the game's first session reached the server as: $first"
fi
# Its next session, on a new socket, as when it joins another match: the server must see it from
# the relays only, and refuse nothing.
in_container kill -USR2 "$game"
wait_for '^SESSION 1' cat /root/ks-test/cs2.log >/dev/null || fail "the game started no new session"
sleep 0.5
server_sources >/dev/null
sleep 1.5
carried=$(server_sources)
if [[ "$carried" =~ ^198\.18\.3\.1=[0-9]+\ REFUSED=0$ ]]; then
  ok "the game's datagrams reach the server from the relays' address, none from the player's ($carried)"
else
  fail "the server saw the game's new session as: $carried"
fi

echo "=== stop after the player's start"
in_container systemctl stop ks-desktop.service || true
expect_stopped_clean "$net_before"
now=$(capture sed -n 's/^0:://p' "/proc/$game/cgroup")
if [ "$now" = "$game_cgroup" ] &&
  capture journalctl -u kestrune-daemon.service -o cat --no-pager | grep -q "The cgroup $game_cgroup that process $game came from was removed meanwhile; made it again"; then
  ok "the game is back in its session's scope, which systemd had removed once the game left it"
else
  fail "the game is in $now, not $game_cgroup"
fi
in_container systemctl stop ks-cs2.service || true
# The player's session ends with its programs; logind then removes /run/user/1000.
for _ in $(seq 100); do
  in_container loginctl show-user player >/dev/null 2>&1 || break
  sleep 0.1
done

echo "=== the player and the game"
# The game is the player's and sits in a cgroup delegated to the player (Delegate=yes, like the
# apps of a session under user@.service), which only CAP_DAC_OVERRIDE lets root write into. It
# opens a new socket for each datagram, so that its sockets are born in whatever cgroup it is in.
in_container install -d -o player -g player -m 0700 /run/user/1000
in_container systemd-run -q --uid=player -p Delegate=yes --unit=ks-game \
  bash -c 'exec 3<>/dev/udp/127.0.0.1/9; while :; do echo x >/dev/udp/198.18.9.9/27015; read -r -t 0.2 -u 3; done'
game=$(capture systemctl show -P MainPID ks-game.service)
game_cgroup=$(capture sed -n 's/^0:://p' "/proc/$game/cgroup")
[ "$game_cgroup" = /system.slice/ks-game.service ] || fail "the game is in $game_cgroup"

echo "=== start"
net_before=$(net_state)
if ! in_container systemctl start kestrune-daemon.service; then
  in_container journalctl -u kestrune-daemon.service -o cat --no-pager || true
  echo "FAIL: the unit did not start"
  exit 1
fi
# Type=simple: the unit counts as started before the daemon has bound its socket.
if wait_for '"message":"PONG"' "${ping_request[@]}" >/dev/null; then
  ok "PING as root"
else
  fail "PING as root: $(request '{"cmd":"PING"}')"
fi
# The daemon admits a user with a login session by the existence of /run/user/<uid>, which
# ProtectHome=yes would hide from it.
expect_reply "PING as the player" '{"cmd":"PING"}' '"message":"PONG"'

echo "=== the tunnel"
expect_reply "SET_OPTIMIZATION true" '{"cmd":"SET_OPTIMIZATION","enabled":true}' '"optimization_active":true'
wait_for '"route_a":"198\.18\.1\.2:4500","route_b":"198\.18\.2\.2:4500"' "${status_request[@]}" >/dev/null &&
  ok "handshake with both relays (STATUS has multipath_stats)" || fail "no handshake with the relays"
if wait_for '\<UP\>' ip -br link show tun_ks0 >/dev/null; then ok "tun_ks0 is up"; else fail "no tun_ks0"; fi
rp=$(capture cat /proc/sys/net/ipv4/conf/tun_ks0/rp_filter 2>&1 || true)
[ "$rp" = 2 ] && ok "loose reverse-path filter on tun_ks0" || fail "rp_filter of tun_ks0 is '$rp', not 2"

echo "=== steering"
expect_reply "SYNC_GAME_PORTS" '{"cmd":"SYNC_GAME_PORTS","ports":[27015]}' '"status":"ok"'
mangle=$(capture iptables -t mangle -S OUTPUT)
grep -q -- '--sport 27015 .*-j MARK --set-xmark 0x100' <<<"$mangle" && ok "port mark rule" ||
  fail "no mark rule for port 27015: $mangle"
grep -q 'fwmark 0x100 lookup 100' <<<"$(capture ip rule)" && ok "fwmark rule" || fail "no fwmark rule"
table=$(capture ip route show table 100)
grep -q 'default dev tun_ks0' <<<"$table" && ok "table 100 routes into tun_ks0" || fail "table 100: $table"

expect_reply "SYNC_GAME_PIDS of the player's game" "{\"cmd\":\"SYNC_GAME_PIDS\",\"pids\":[$game]}" '"status":"ok"'
now=$(capture sed -n 's/^0:://p' "/proc/$game/cgroup")
[ "$now" = /kestrune-game ] && ok "the game moved into kestrune-game" || fail "the game is in $now"
mangle=$(capture iptables -t mangle -S OUTPUT)
grep -q -- '-m cgroup --path kestrune-game -j MARK --set-xmark 0x100' <<<"$mangle" && ok "cgroup mark rule" ||
  fail "no cgroup mark rule: $mangle"
# The game's datagrams reach the tunnel only through the cgroup rule; the tunnel then names their
# destination to the direct round-trip monitor, whose ping must work under the unit's filters.
if wait_for '"direct_rtt_ms":[0-9]' "${status_request[@]}" >/dev/null; then
  ok "the game's datagrams enter the tunnel and ping measures the direct round trip"
else
  fail "no direct round trip: $(request '{"cmd":"STATUS"}')"
fi

echo "=== the DNS switch"
expect_reply "SET_DNS true" '{"cmd":"SET_DNS","enabled":true}' '"dns_active":true'
nat=$(capture iptables -t nat -S OUTPUT)
grep -q -- '--dport 53 .*REDIRECT --to-ports 5354' <<<"$nat" && ok "NAT redirect to 5354" || fail "no NAT redirect: $nat"
grep -q '127.0.0.1:5354' <<<"$(capture ss -Hlun)" && ok "the forwarder listens on 127.0.0.1:5354" ||
  fail "nothing listens on 127.0.0.1:5354"
# The daemon hands the default route's interface to resolvectl; this namespace has no default
# route, so the same commands run here under the same unit, with only the command changed.
sed -e 's|^ExecStart=.*|ExecStart=/usr/bin/resolvectl dns ksu0 127.0.0.1:5354\nExecStart=/usr/bin/resolvectl domain ksu0 ~.|' \
  -e '/^ExecStopPost=/d; /^Restart/d; /^RuntimeDirectory/d; s/^Type=simple/Type=oneshot/' \
  "$root/lib/systemd/system/kestrune-daemon.service" >"$root/etc/systemd/system/kestrune-resolvectl.service"
in_container systemctl daemon-reload
if in_container systemctl start kestrune-resolvectl.service 2>&1 &&
  grep -q '127.0.0.1:5354' <<<"$(capture resolvectl dns ksu0)" &&
  grep -q '~\.' <<<"$(capture resolvectl domain ksu0)"; then
  ok "resolvectl under the unit sets the link's DNS"
else
  fail "resolvectl under the unit: $(capture journalctl -u kestrune-resolvectl.service -o cat --no-pager)"
fi
in_container resolvectl revert ksu0 || true

echo "=== stop"
expect_stopped_clean "$net_before"
now=$(capture sed -n 's/^0:://p' "/proc/$game/cgroup")
[ "$now" = "$game_cgroup" ] && ok "the game is back in its own cgroup" || fail "the game is in $now, not $game_cgroup"

echo "=== a killed daemon"
# What a killed daemon leaves is undone by ExecStopPost's --cleanup under the same confinement,
# before the unit restarts it.
in_container systemctl start kestrune-daemon.service || fail "systemctl start kestrune-daemon.service"
wait_for '"message":"PONG"' "${ping_request[@]}" >/dev/null ||
  fail "no PONG after the second start"
request '{"cmd":"SET_OPTIMIZATION","enabled":true}' >/dev/null
request '{"cmd":"SYNC_GAME_PORTS","ports":[27015]}' >/dev/null
request '{"cmd":"SET_DNS","enabled":true}' >/dev/null
before=$(capture iptables -t mangle -S OUTPUT; capture iptables -t nat -S OUTPUT; capture ip rule)
grep -q -- '--sport 27015' <<<"$before" && grep -q 'to-ports 5354' <<<"$before" && grep -q fwmark <<<"$before" ||
  fail "the second start did not install its rules: $before"
killed=$(capture systemctl show -P MainPID kestrune-daemon.service)
in_container systemctl kill --signal=KILL kestrune-daemon.service
restarted=
for _ in $(seq 100); do
  pid=$(capture systemctl show -P MainPID kestrune-daemon.service)
  if [ "$pid" != 0 ] && [ "$pid" != "$killed" ]; then
    restarted=$pid
    break
  fi
  sleep 0.1
done
[ -n "$restarted" ] && ok "the unit restarted the killed daemon" || fail "the killed daemon was not restarted"
after=$(capture iptables -t mangle -S OUTPUT; capture iptables -t nat -S OUTPUT; capture ip rule)
if grep -q -- '^-A\|fwmark' <<<"$after"; then fail "left after the kill: $after"; else ok "the kill's leftovers are undone"; fi
in_container systemctl stop kestrune-daemon.service || fail "systemctl stop kestrune-daemon.service"

# A denial that the daemon survives shows only in its log. A command killed while it undoes a
# change (the stop signal sent to the whole cgroup) shows as a failed undo.
# The kernel gives process events only to the initial network namespace, which the container is
# not in: that refusal is the test's world, not the unit's.
in_container journalctl -u kestrune-daemon.service -o cat --no-pager >"$work/daemon.log"
if denied=$(grep -iE 'not permitted|permission denied|cap_set_proc|bad system call|undo failed|read-only file system' "$work/daemon.log" |
  grep -v 'process events are only in the initial network namespace'); then
  fail "the daemon's log shows denials: $denied"
else
  ok "the daemon's log shows no denial"
fi

in_container systemctl stop ks-game.service || true

echo "=== purge"
# The test's own unit goes first; what is left must then be as before the package came.
rm -f "$root/etc/systemd/system/kestrune-resolvectl.service"
in_container systemctl daemon-reload
if in_container apt-get purge -y -q kestrune >"$work/purge.log" 2>&1; then
  after_purge=$(system_state)
  if [ "$after_purge" = "$before_package" ]; then
    ok "apt-get purge kestrune leaves no file, user, unit, runtime state or cgroup behind"
  else
    fail "left after apt-get purge kestrune: $(diff <(echo "$before_package") <(echo "$after_purge") || true)"
  fi
else
  cat "$work/purge.log"
  fail "apt-get purge kestrune"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- the daemon's log"
  cat "$work/daemon.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "the player's desktop started the installed unit, which carried a game and ran the steering and the DNS switch under its confinement (exposure $exposure), and the purge left nothing"
