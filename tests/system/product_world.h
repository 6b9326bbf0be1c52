#pragma once
// The whole product in network namespaces, as a player's machine and the hosted side would run
// it. Hosted side: relays A and B peered with one key, and a game server at 198.18.9.9 that
// echoes and counts the senders it sees. Player side: a session with a private /run (and its own
// cgroup2 mount) that holds kestrune-daemon as root, kestrune-desktop as the user `nobody` with
// its window on an Xvfb display, and a game started as `cs2` that knows nothing of Kestrune.
// The player also reaches the game server directly (198.18.6.0/24), as before any tunnel.
// Used by the whole-system test, the run command and the whole-system benchmark.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/unix_line.h"
#include "tests/system/tunnel_world.h"

namespace kestrune::testing::product {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kGameServer = "198.18.9.9:27015";
inline const std::string kDirectServer = "198.18.6.2:27015";
inline const std::string kPlayerDirect = "198.18.6.1";
inline const std::string kRelayA = "198.18.1.2:4500";
inline const std::string kRelayB = "198.18.2.2:4500";
// The relays' addresses on their links to the game server: what the server sees as the source.
inline const std::string kRelayAToServer = "198.18.3.1";
inline const std::string kRelayBToServer = "198.18.4.1";
inline constexpr int kPlayerUid = 65534;  // nobody: an ordinary user that exists everywhere

// Why the whole product cannot run here, or nothing when it can. `window`: the Xvfb display
// and the window's GTK bindings are needed too.
inline std::optional<std::string> unavailable_reason(bool window) {
  if (const auto reason = netns_unavailable_reason()) return reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun (TUN driver missing)";
  for (const char* tool : {"iptables", "nsenter", "setpriv", "curl", "ss"}) {
    if (run_command({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
    }
  }
  if (run_command({"unshare", "-m", "-C", "--propagation", "private", "true"}).status != 0) {
    return "unshare cannot make private mount and cgroup namespaces here";
  }
  if (!window) return std::nullopt;
  for (const char* tool : {"Xvfb", "xdotool", "import"}) {
    if (run_command({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
    }
  }
  if (run_command({"/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0')"}).status != 0) {
    return "python3-gi with GTK 3 is missing for /usr/bin/python3";
  }
  return std::nullopt;
}

// "key=value" fields of the first line that starts with `head`.
inline std::map<std::string, double> fields(const std::string& output, const std::string& head) {
  std::map<std::string, double> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(head + " ", 0) != 0) continue;
    std::istringstream in(line.substr(head.size() + 1));
    for (std::string field; in >> field;) {
      const auto eq = field.find('=');
      if (eq != std::string::npos) out[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
    }
    break;
  }
  return out;
}

// Run time (user + system) of a process and of its reaped children, in seconds.
struct CpuTime {
  double self = 0, children = 0;
};
inline CpuTime cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 15) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 14-17 of the file (utime, stime, cutime, cstime), counted here from field 3.
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick};
}

class ProductWorld {
 public:
  explicit ProductWorld(const std::string& tag) : world_(tag) {
    world_.relay_log_level = "info";
    const auto ns = world_.namespaces();
    player_ = ns[0];
    server_ns_ = ns[3];
    // The direct road to the game server, the one the game takes while no tunnel is up. Wider
    // than a host route, as a default route would be: the tunnel's host route for the server
    // replaces and removes only its own /32.
    world_.topology().route(player_, "198.18.9.0/24", "198.18.6.2");
    char tmpl[] = "/tmp/ks-product-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "shots");
    for (const auto& d : {dir_ / "home", dir_ / "shots"}) {
      if (::chown(d.c_str(), kPlayerUid, kPlayerUid) != 0) throw std::runtime_error("chown " + d.string());
    }
    // The game under the name of a known game, and the same program under a name no one knows.
    for (const char* name : {"cs2", "udpgame"}) {
      fs::copy_file(KESTRUNE_GAME_STAND_IN_BIN, dir_ / name);
      fs::permissions(dir_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    }
  }
  ~ProductWorld() {
    // Orderly stops first, so the daemon gives back what it installed (the namespaces go anyway,
    // but the game cgroup would stay behind in the machine's cgroup2 hierarchy).
    if (desktop_ && desktop_->running()) {
      desktop_->send_signal(SIGINT);
      desktop_->wait_exit(5s);
    }
    desktop_.reset();
    xvfb_.reset();
    if (daemon_ && daemon_->running()) {
      daemon_->send_signal(SIGTERM);
      daemon_->wait_exit(10s);
    }
    daemon_.reset();
    if (session_) run_command(in_session({"rmdir", "/sys/fs/cgroup/kestrune-game"}, false), 5s);
    server_.reset();
    session_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ProductWorld(const ProductWorld&) = delete;
  ProductWorld& operator=(const ProductWorld&) = delete;

  tunnel::World& tunnel_world() { return world_; }
  const std::string& player() const { return player_; }
  const fs::path& dir() const { return dir_; }

  // Relays (A creates the key file B loads) and the game server.
  void start_hosted_side() {
    world_.start_relays();
    server_ = ChildProcess::start({.argv = {(dir_ / "udpgame").string(), "serve", kGameServer, kDirectServer},
                                   .netns = server_ns_});
    if (!server_->wait_for("server ready", 10s)) throw std::runtime_error("game server: " + server_->output());
  }

  // The player's session: a process that holds private mount and cgroup namespaces inside the
  // player's network namespace. /run there is a tmpfs (the daemon's socket and its recovery
  // state stay in it), with the player's /run/user/<uid>; /sys/fs/cgroup is a cgroup2 mount of
  // its own, so the game cgroup never lands in the machine's hierarchy.
  void start_session() {
    const std::string uid = std::to_string(kPlayerUid);
    const std::string script =
        "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/user/" + uid + " && chown " + uid + ":" + uid +
        " /run/user/" + uid + " && chmod 0700 /run/user/" + uid +
        " && { mount -t cgroup2 none /sys/fs/cgroup && echo 'cgroup2 mounted' || echo 'no cgroup2 mount'; }"
        " && echo 'session ready' && exec sleep infinity";
    session_ = ChildProcess::start({.argv = {"unshare", "-m", "-C", "--propagation", "private", "nsenter",
                                            "--net=/run/netns/" + player_, "sh", "-c", script}});
    if (!session_->wait_for("session ready", 10s)) throw std::runtime_error("session: " + session_->output());
  }
  bool session_has_cgroup2() const { return session_ && session_->output().find("cgroup2 mounted") != std::string::npos; }

  // A command line that runs inside the session, as root or as the player.
  std::vector<std::string> in_session(const std::vector<std::string>& argv, bool as_player) const {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(session_->pid()), "-m", "-n", "-C", "--"};
    if (as_player) {
      const std::string id = std::to_string(kPlayerUid);
      full.insert(full.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  CommandResult run_in_session(const std::vector<std::string>& argv, bool as_player = false) const {
    return run_command(in_session(argv, as_player), 20s);
  }

  void start_daemon(const std::string& redundancy = "adaptive") {
    daemon_ = ChildProcess::start({.argv = in_session({KESTRUNE_DAEMON_BIN}, false),
                                   .env = {{"RELAY_SERVER_A", kRelayA},
                                           {"RELAY_SERVER_B", kRelayB},
                                           {"RELAY_PUBLIC_KEY", world_.public_key()},
                                           {"KESTRUNE_REDUNDANCY", redundancy},
                                           // The process events are in this (the machine's)
                                           // network namespace, not the player's.
                                           {"KESTRUNE_PROCESS_EVENTS_NETNS",
                                            "/proc/" + std::to_string(::getpid()) + "/ns/net"},
                                           {"KESTRUNE_LOG", "info"},
                                           {"NO_COLOR", "1"}},
                                   .unset_env = {"RELAY_SERVER", "XDG_RUNTIME_DIR"}});
    if (!daemon_->wait_for("IPC Socket listening on /run/kestrune.sock", 10s)) {
      throw std::runtime_error("daemon: " + daemon_->output());
    }
  }
  ChildProcess* daemon() { return daemon_.get(); }
  // Ends the daemon with `sig` and waits for it; its exit status, or -signal.
  std::optional<int> stop_daemon(int sig) {
    daemon_->send_signal(sig);
    return daemon_->wait_exit(15s);
  }

  // The virtual display, run by the player like the desktop session it stands for.
  void start_xvfb() {
    // The player's own X server makes its socket here: the directory is world-writable and
    // sticky, as X servers expect it (a plain 0755 one, made by root, refuses the player).
    fs::create_directories("/tmp/.X11-unix");
    fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);
    xvfb_ = ChildProcess::start(
        {.argv = in_session({"sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null"}, true)});
    for (int i = 0; i < 200 && display_.empty(); ++i) {
      const auto out = xvfb_->output();
      if (const auto nl = out.find('\n'); nl != std::string::npos) display_ = ":" + out.substr(0, nl);
      else std::this_thread::sleep_for(50ms);
    }
    if (display_.empty()) throw std::runtime_error("Xvfb did not report its display");
  }
  const std::string& display() const { return display_; }

  // kestrune-desktop as the player, with HOME (so its window opens on the display, if any).
  void start_desktop(bool with_window) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(kPlayerUid)},
        {"KS_PROBE_HOST", "198.18.1.2"},
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"KESTRUNE_LOG", "info"},
        {"NO_COLOR", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    std::vector<std::string> unset = {"RELAY_SERVER", "SUDO_USER", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                                      "KS_ENABLE_DNS_DISCOVERY", "DISPLAY", "HOME"};
    if (with_window) {
      env.push_back({"HOME", (dir_ / "home").string()});
      env.push_back({"DISPLAY", display_});
    }
    desktop_ = ChildProcess::start({.argv = in_session({KESTRUNE_DESKTOP_BIN}, true), .env = env, .unset_env = unset});
    if (!desktop_->wait_for("Kestrune Desktop UI listening on http://127.0.0.1:4545", 20s)) {
      throw std::runtime_error("desktop: " + desktop_->output());
    }
  }
  ChildProcess* desktop() { return desktop_.get(); }

  // The game: `name` is what the process is called (cs2 for a known game).
  std::unique_ptr<ChildProcess> start_game(double rate, double seconds, const std::string& name = "cs2",
                                           const std::string& target = kGameServer, int local_port = 0,
                                           bool as_player = true) {
    std::vector<std::string> argv = {(dir_ / name).string(), "play", target, std::to_string(rate),
                                     std::to_string(seconds)};
    if (local_port != 0) argv.push_back(std::to_string(local_port));
    auto game = ChildProcess::start({.argv = in_session(argv, as_player)});
    if (!game->wait_for("playing ", 10s)) throw std::runtime_error("game: " + game->output());
    return game;
  }

  // The senders the game server saw since the last call, with their datagram counts; also
  // notes how many datagrams it has refused since its start (refused()).
  std::map<std::string, std::uint64_t> server_sources() {
    const auto before = server_->output().size();
    server_->send_signal(SIGUSR1);
    for (int i = 0; i < 100; ++i) {
      const auto out = server_->output();
      const auto at = out.find("SOURCES", before);
      const auto refused_at = at == std::string::npos ? at : out.find("REFUSED ", at);
      if (refused_at != std::string::npos && out.find('\n', refused_at) != std::string::npos) {
        std::map<std::string, std::uint64_t> seen;
        std::istringstream in(out.substr(at + 7, out.find('\n', at) - at - 7));
        for (std::string f; in >> f;) {
          const auto eq = f.find('=');
          seen[f.substr(0, eq)] = std::stoull(f.substr(eq + 1));
        }
        refused_ = std::stoull(out.substr(refused_at + 8, out.find('\n', refused_at) - refused_at - 8));
        return seen;
      }
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the game server did not report its senders");
  }
  // Datagrams of a known session that the server refused because they came from another
  // address, as of the last server_sources().
  std::uint64_t refused() const { return refused_; }

  // The game starts its next session on a new socket, as it does when it joins another match.
  static void new_session(ChildProcess& game, int n) {
    game.send_signal(SIGUSR2);
    if (!game.wait_for("SESSION " + std::to_string(n), 5s)) throw std::runtime_error("game: " + game.output());
  }

  // The player's routing and firewall state that the product changes and must give back:
  // `ip rule`, tables 100 and 102, and the mangle and nat tables (without counters and time stamps).
  std::string rules() {
    auto& topo = world_.topology();
    std::string out = "ip rule:\n" + topo.exec(player_, {"ip", "rule", "show"});
    // A table that never held a route and one that was flushed are the same empty table.
    const auto routes = run_command({"ip", "netns", "exec", player_, "ip", "route", "show", "table", "100"});
    out += "table 100:\n" + (routes.status == 0 ? routes.output : std::string());
    const auto direct = run_command({"ip", "netns", "exec", player_, "ip", "route", "show", "table", "102"});
    out += "table 102:\n" + (direct.status == 0 ? direct.output : std::string());
    static const std::regex counters(R"(\[\d+:\d+\])");
    for (const char* table : {"mangle", "nat"}) {
      std::istringstream lines(topo.exec(player_, {"iptables-save", "-t", table}));
      out += std::string(table) + ":\n";
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '#') continue;
        out += std::regex_replace(line, counters, "") + "\n";
      }
    }
    return out;
  }
  // The game's traffic is steered: a marking rule in mangle and the host route into tun_ks0.
  bool steered() {
    auto& topo = world_.topology();
    const auto mangle = topo.exec(player_, {"iptables-save", "-t", "mangle"});
    const auto route = topo.exec(player_, {"ip", "route", "show", "198.18.9.9"});
    return mangle.find("-j MARK --set-xmark 0x100") != std::string::npos && route.find("dev tun_ks0") != std::string::npos;
  }
  // How the player reaches the game server now: "via 198.18.6.2" direct, "dev tun_ks0" tunnelled.
  std::string route_to_server() { return world_.topology().exec(player_, {"ip", "route", "get", "198.18.9.9"}); }
  bool tun_present() { return world_.topology().try_exec(player_, {"ip", "link", "show", "tun_ks0"}) == 0; }

  // GET of a desktop route from inside the player's namespace; empty when it does not answer.
  std::string page(const std::string& path) {
    return run_command({"ip", "netns", "exec", player_, "curl", "-s", "-m", "3", "http://127.0.0.1:4545" + path}, 10s)
        .output;
  }

  // POST of a desktop route from inside the player's namespace, as the page sends it.
  std::string post(const std::string& path) {
    return run_command({"ip", "netns", "exec", player_, "curl", "-s", "-m", "3", "-X", "POST",
                        "http://127.0.0.1:4545" + path},
                       10s)
        .output;
  }

  // One request line to the daemon's socket in the session's /run, one reply line back.
  std::string ask_daemon(const std::string& request) const {
    const std::string path = "/proc/" + std::to_string(session_->pid()) + "/root/run/kestrune.sock";
    return ask_unix_line(path, request);
  }
  // Asks STATUS until it carries the tunnel's statistics; false after `limit`.
  bool wait_tunnel_stats(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ask_daemon(R"({"cmd":"STATUS"})").find("\"multipath_stats\"") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The desktop's window on the display, saved as a PNG at `to`; false when there is none.
  bool screenshot(const fs::path& to) {
    const auto env_display = "DISPLAY=" + display_;
    const auto found = run_in_session({"env", env_display, "xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}, true);
    std::istringstream ids(found.output);
    std::string wid;
    if (!(ids >> wid)) return false;
    const auto shot = dir_ / "shots" / "window.png";
    if (run_in_session({"env", env_display, "import", "-window", wid, shot.string()}, true).status != 0) return false;
    fs::create_directories(to.parent_path());
    fs::copy_file(shot, to, fs::copy_options::overwrite_existing);
    return true;
  }

 private:
  tunnel::World world_;
  std::string player_, server_ns_;
  fs::path dir_;
  std::string display_;
  std::unique_ptr<ChildProcess> session_, server_, daemon_, xvfb_, desktop_;
  std::uint64_t refused_ = 0;
};

}  // namespace kestrune::testing::product
