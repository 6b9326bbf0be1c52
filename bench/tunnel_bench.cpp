// The tunnel against the direct path, in one run on one namespace topology (needs root):
// echo round trips through relays and tunnel minus the direct round trip (p50, p99 over
// 10,000 one-at-a-time echoes), and the highest rate each path carries with less than 0.1 %
// loss. Prints the figures; exits 0 also when it has to skip.
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/system/tunnel_world.h"
#include "tests/support/exit_cleanup.h"

using namespace kestrune::testing::tunnel;
using kestrune::testing::ChildProcess;

namespace {

std::map<std::string, double> run_game(World& w, std::vector<std::string> args) {
  args.insert(args.begin(), KESTRUNE_UDP_GAME_BIN);
  auto game = ChildProcess::start({.argv = args, .netns = w.player()});
  game->wait_exit(120s);
  return parse_result(game->output());
}

// Drop counters of one namespace: UDP receive-buffer errors and every device's TX/RX drops.
std::map<std::string, long long> drop_counters(const std::string& ns) {
  std::map<std::string, long long> out;
  const auto snmp = kestrune::testing::run_command({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}).output;
  std::istringstream lines(snmp);
  std::string names, values;
  while (std::getline(lines, names) && std::getline(lines, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, val;
    while (n >> key && v >> val) {
      if (key == "RcvbufErrors" || key == "SndbufErrors" || key == "InErrors") out["udp_" + key] = std::stoll(val);
    }
  }
  const auto links = kestrune::testing::run_command({"ip", "netns", "exec", ns, "ip", "-s", "-o", "link"}).output;
  std::istringstream l(links);
  std::string line;
  while (std::getline(l, line)) {
    // "N: name: <...> ... RX: bytes packets errors dropped ...\    B P E D ... TX: ..."
    std::istringstream f(line);
    std::string idx, dev, tok;
    f >> idx >> dev;
    dev = dev.substr(0, dev.find_first_of(":@"));
    std::vector<std::string> toks;
    while (f >> tok) toks.push_back(tok);
    for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
      if ((toks[i] == "RX:" || toks[i] == "TX:")) {
        // header row then "\" then values; dropped is the 4th value
        std::size_t j = i;
        while (j < toks.size() && toks[j] != "\\") ++j;
        if (j + 4 < toks.size()) out[dev + (toks[i] == "RX:" ? "_rx_drop" : "_tx_drop")] = std::stoll(toks[j + 4]);
      }
    }
  }
  return out;
}

void print_drops(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after) {
  for (const auto& [k, v] : after) {
    const auto it = before.find(k);
    const long long d = v - (it == before.end() ? 0 : it->second);
    if (d != 0) std::printf("      %s +%lld\n", k.c_str(), d);
  }
}

// Highest rate from the ladder with less than 0.1 % loss over two seconds.
int highest_clean_rate(World& w, const std::string& target) {
  int best = 0;
  for (int rate : {2000, 5000, 10000, 20000, 30000, 40000, 60000, 80000}) {
    std::map<std::string, std::map<std::string, long long>> before;
    for (const auto& ns : w.namespaces()) before[ns] = drop_counters(ns);
    const auto r = run_game(w, {"play", target, std::to_string(rate * 2), std::to_string(rate), "200"});
    const double loss = r.count("loss_pct") ? r.at("loss_pct") : 100.0;
    std::printf("  %-22s %6d/s loss %.3f %%\n", target.c_str(), rate, loss);
    const char* roles[] = {"player", "relay A", "relay B", "server"};
    int role = 0;
    for (const auto& ns : w.namespaces()) {
      std::printf("    drops in %s:\n", roles[role++]);
      print_drops(before[ns], drop_counters(ns));
    }
    if (loss >= 0.1) break;
    best = rate;
  }
  return best;
}

}  // namespace

int main() {
  kestrune::testing::clean_up_on_signals();
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: no usable /dev/net/tun\n");
    return 0;
  }
  World w("bench");
  w.relay_log_level = "info";
  w.bring_up("adaptive");
  std::this_thread::sleep_for(4s);  // past the first seconds of duplication

  const auto direct = run_game(w, {"pingpong", "198.18.6.2:27015", "10000"});
  const auto tunnel = run_game(w, {"pingpong", kGameServer, "10000"});
  const double added_p50 = tunnel.at("p50_us") - direct.at("p50_us");
  const double added_p99 = tunnel.at("p99_us") - direct.at("p99_us");
  std::printf("echo round trip, 10000 echoes: direct p50 %.0f us p99 %.0f us; tunnel p50 %.0f us p99 %.0f us\n",
              direct.at("p50_us"), direct.at("p99_us"), tunnel.at("p50_us"), tunnel.at("p99_us"));
  std::printf("added by the tunnel: p50 %.0f us (target <= 150), p99 %.0f us (target <= 400)\n", added_p50, added_p99);

  std::printf("rate with < 0.1 %% loss:\n");
  const int direct_rate = highest_clean_rate(w, "198.18.6.2:27015");
  const int tunnel_rate = highest_clean_rate(w, kGameServer);
  std::printf("highest clean rate: direct %d/s, tunnel %d/s, ratio %.2f (target >= 0.3)\n", direct_rate, tunnel_rate,
              direct_rate > 0 ? static_cast<double>(tunnel_rate) / direct_rate : 0.0);
  const auto log = w.stop_tunnel();
  const auto last_stats = log.rfind("Route statistics:");
  if (last_stats != std::string::npos) std::printf("tunnel at the end: %s\n", log.substr(last_stats, log.find('\n', last_stats) - last_stats).c_str());
  return 0;
}
