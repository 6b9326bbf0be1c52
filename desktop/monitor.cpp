/*
 * Drives game-aware steering of the tunnel. Monitor::pass runs every 500 ms: it scans the game
 * registry and raises the tunnel with SET_OPTIMIZATION once an enabled game is active. It then
 * sends the daemon the game PIDs, their local UDP ports and the IPv4 servers they talk to. Sockets
 * come from the kernel tables under proc_root, or from parsed ss output when those cannot be read.
 * New servers are traced on the blocking executor to refine their direct ping. clear_steering
 * empties routes, ports and PIDs when detection is off, the run flag drops, or no game is seen for
 * a while. run_game_discovery separately refreshes the dynamic game list from a DNS TXT record.
 */
#include "desktop/monitor.h"

#include <charconv>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/log.h"
#include "base/socket_address.h"
#include "desktop/prober.h"
#include "desktop/udp_sockets.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& log() {
  // Function-local static: the logger is created once, on the first call.
  static const auto l = base::logger("kestrune_desktop::monitor");
  return l;
}

constexpr auto kPassInterval = 500ms;
// At 500 ms per pass, 15 empty passes are about 7.5 seconds before the tunnel is lowered.
constexpr unsigned kEmptyPassesBeforeLowering = 15;
// After raising, up to 40 STATUS polls 250 ms apart, about ten seconds at most, wait for the
// daemon to report multipath_stats.
constexpr int kStatusPolls = 40;
constexpr auto kStatusPollInterval = 250ms;
// Ports are resent even when unchanged: every 3 s while no server is known, every 90 s once one
// is.
constexpr auto kPortResyncWithoutServer = 3s;
constexpr auto kPortResyncWithServer = 90s;
constexpr auto kServerForgetAfter = 300s;
// Latency assumed when neither the baseline nor the exchange-point figure is known.
constexpr std::uint32_t kDefaultLatency = 45;

// Looks for "pid=<pid>" not followed by a digit. For pid 12, "pid=123,fd=4" is skipped because '3'
// follows, while "pid=12,fd=4" matches. The search resumes one character on, so later occurrences
// are still tried.
bool mentions_pid(std::string_view line, std::uint32_t pid) {
  std::string key = "pid=" + std::to_string(pid);
  for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    std::size_t after = at + key.size();
    if (after == line.size() || line[after] < '0' || line[after] > '9') return true;
  }
  return false;
}

// Built outside the coroutines: g++ 12 miscompiles brace-initialised JSON inside them.
nlohmann::json plain_request(const char* cmd) { return nlohmann::json{{"cmd", cmd}}; }

nlohmann::json set_optimization_request() { return nlohmann::json{{"cmd", "SET_OPTIMIZATION"}, {"enabled", true}}; }

// A null list, as from the {} arguments in clear_steering, becomes an empty array, so the daemon
// receives [] and not null.
nlohmann::json list_request(const char* cmd, const char* member, nlohmann::json list) {
  if (list.is_null()) list = nlohmann::json::array();
  nlohmann::json request = nlohmann::json::object();
  request["cmd"] = cmd;
  request[member] = std::move(list);
  return request;
}

}  // namespace

std::vector<GameSocket> sockets_of_pid(std::string_view ss_output, std::uint32_t pid) {
  std::vector<GameSocket> out;
  while (!ss_output.empty()) {
    auto newline = ss_output.find('\n');
    std::string_view line = ss_output.substr(0, newline);
    // A last line without a trailing newline is still processed, and the loop then ends.
    ss_output = newline == std::string_view::npos ? std::string_view{} : ss_output.substr(newline + 1);
    if (!mentions_pid(line, pid)) continue;

    // The process column comes last; the two address columns stand just before it.
    auto tokens = tokens_of(line);
    std::size_t users = tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].starts_with("users:")) {
        users = i;
        break;
      }
    }
    // Lines without a users: token, or with fewer than two tokens before it, are skipped.
    if (users < 2 || users == tokens.size()) continue;
    std::string_view local = tokens[users - 2];
    std::string_view peer = tokens[users - 1];
    // Using rfind makes a bracketed IPv6 local such as "[::]:27015" still give its port.
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view port_text = local.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port text must be all digits and nonzero, so a "*" port or a trailing character drops
    // the line.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) continue;
    out.push_back(GameSocket{port, std::string(peer)});
  }
  return out;
}

std::optional<std::string> server_address_of_peer(std::string_view peer) {
  std::string_view host = peer.substr(0, peer.find(':'));
  if (host.size() > 15) return std::nullopt;
  auto ip = base::parse_ip(host);
  if (!ip || !ip->is_v4()) return std::nullopt;
  std::uint32_t value = ip->v4_host_order();
  if (value == 0 || (value >> 24) == 127) return std::nullopt;
  return base::format_ip(*ip);
}

Monitor::Monitor(MonitorContext context) : ctx_(std::move(context)) {
  if (!ctx_.now) ctx_.now = [] { return std::chrono::steady_clock::now(); };
  if (!ctx_.sleep) {
    ctx_.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  // Backdating the last sync by the short interval makes the first pass with a game send its port
  // list at once, even an empty one.
  last_port_sync_ = ctx_.now() - kPortResyncWithoutServer;
}

// All three requests are sent even after one fails. The result is true only when every reply
// arrived.
asio::awaitable<bool> Monitor::clear_steering() {
  // Routes first: the game's server traffic leaves the tunnel before its sockets lose the mark.
  std::vector<nlohmann::json> requests = {list_request("SYNC_ROUTES", "ips", {}),
                                          list_request("SYNC_GAME_PORTS", "ports", {}),
                                          list_request("SYNC_GAME_PIDS", "pids", {})};
  bool ok = true;
  for (auto& request : requests) {
    auto reply = co_await ctx_.send(std::move(request));
    ok = ok && reply.has_value();
  }
  co_return ok;
}

asio::awaitable<void> Monitor::raise() {
  log()->info("Game detected: raising the tunnel");
  auto reply = co_await ctx_.send(set_optimization_request());
  // Without a reply raised_ stays false, so the next pass tries again.
  if (!reply) co_return;
  for (int attempt = 1; attempt <= kStatusPolls; ++attempt) {
    auto status = co_await ctx_.send(plain_request("STATUS"));
    if (status && status->is_object() && status->contains("multipath_stats")) break;
    if (attempt < kStatusPolls) co_await ctx_.sleep(kStatusPollInterval);
  }
  // The tunnel is marked raised after the last poll even if multipath_stats never appeared.
  raised_ = true;
}

// Returns an empty string when there is no runner or the run fails. Without a blocking executor,
// ss runs inline on the caller's thread.
asio::awaitable<std::string> Monitor::run_ss() {
  auto runner = ctx_.runner;
  if (!runner) co_return std::string{};
  auto run = [runner] {
    auto result = runner->run({"ss", "-u", "-a", "-p", "-n"});
    return result ? std::move(result->output) : std::string{};
  };
  if (ctx_.blocking) co_return co_await run_blocking(ctx_.blocking, std::move(run));
  co_return run();
}

void Monitor::measure_server(const std::string& id, const std::string& server) {
  // Until the path is traced, the game's figures are the general ones; they then describe
  // this server and not the one before it.
  std::uint32_t baseline = ctx_.metrics->baseline.load();
  std::uint32_t relay = ctx_.metrics->relay.load();
  GameMeasurement m;
  m.server_ip = server;
  // Worked case: baseline 0 and relay 30 give original 45, optimized 30 and gain (15 × 100) / 45 =
  // 33.
  m.original_ping = baseline != 0 ? baseline : kDefaultLatency;
  m.optimized_ping = relay != 0 ? relay : m.original_ping;
  m.gain_percent = m.original_ping > m.optimized_ping ? (m.original_ping - m.optimized_ping) * 100 / m.original_ping : 0;
  ctx_.games->set_measurement(id, m);

  if (!ctx_.blocking || !ctx_.runner) return;
  // The direct path to the server: the time of the farthest hop that answered, or of the
  // server itself when it answers. Written only if the game still talks to that server.
  auto games = ctx_.games;
  auto runner = ctx_.runner;
  asio::co_spawn(
      ctx_.blocking,
      [games, runner, id, server, m]() -> asio::awaitable<void> {
        auto hops = traceroute(*runner, server);
        std::optional<std::uint32_t> rtt;
        for (const auto& hop : hops) {
          // The last hop with a time wins, which is the farthest hop that answered.
          if (auto r = hop_rtt_ms(hop)) rtt = r;
        }
        if (!rtt) co_return;
        // Updated only while the entry still names this server. The gain is recomputed against the
        // optimized ping stored there.
        games->update_measurement_if_server(id, server, [&](GameMeasurement& entry) {
          entry.original_ping = *rtt;
          entry.gain_percent =
              entry.original_ping > entry.optimized_ping
                  ? (entry.original_ping - entry.optimized_ping) * 100 / entry.original_ping
                  : 0;
        });
      },
      asio::detached);
}

asio::awaitable<void> Monitor::sync_ports_and_servers(const std::vector<GameRecord>& games, TimePoint now) {
  // The kernel's socket tables answer for the game's processes alone; ss only where they are
  // missing, since it starts a process and reads the descriptors of every process there is.
  const auto table = UdpSocketTable::read(ctx_.proc_root);
  std::string ss;
  // ss runs only when the kernel table could not be read.
  if (!table) ss = co_await run_ss();

  // The daemon keeps one list of ports and one of servers, so both are gathered over every
  // active game before they are sent.
  std::set<std::uint16_t> ports;
  std::map<std::string, std::string> seen;  // address -> game id, once per pass
  for (const auto& game : games) {
    for (const auto& socket : table ? table->sockets_of(game.pid) : sockets_of_pid(ss, game.pid)) {
      ports.insert(socket.local_port);
      // emplace keeps the first game id when several games reach the same address in one pass.
      if (auto address = server_address_of_peer(socket.peer)) seen.emplace(*address, game.id);
    }
  }

  bool new_port = false;
  // Only a port not sent last time counts. A port that merely disappears waits for the resync
  // interval.
  for (auto port : ports) new_port = new_port || !sent_ports_.contains(port);
  auto resync = servers_.empty() ? kPortResyncWithoutServer : kPortResyncWithServer;
  if (new_port || now - last_port_sync_ >= resync) {
    auto list = nlohmann::json::array();
    for (auto port : ports) list.push_back(port);
    (void)co_await ctx_.send(list_request("SYNC_GAME_PORTS", "ports", std::move(list)));
    // The reply is not inspected: the list counts as sent either way.
    sent_ports_ = ports;
    last_port_sync_ = now;
  }

  bool changed = false;
  std::vector<std::pair<std::string, std::string>> fresh;  // game id, address
  for (const auto& [address, id] : seen) {
    auto it = servers_.find(address);
    if (it == servers_.end()) {
      servers_.emplace(address, Server{id, now});
      fresh.emplace_back(id, address);
      changed = true;
    } else {
      // A known server only has its id and last-seen time refreshed; only new servers are
      // measured.
      it->second = Server{id, now};
    }
  }
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (now - it->second.last_seen >= kServerForgetAfter) {
      it = servers_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Routes go out only when the server set changed, and then as the whole set, not just the
  // additions.
  if (!changed) co_return;

  auto ips = nlohmann::json::array();
  for (const auto& [address, server] : servers_) ips.push_back(address);
  (void)co_await ctx_.send(list_request("SYNC_ROUTES", "ips", std::move(ips)));
  // Measurement starts after the routes are sent.
  for (const auto& [id, address] : fresh) measure_server(id, address);
}

asio::awaitable<bool> Monitor::pass() {
  // Returns false only here, which ends run_monitor, after clearing any steering it had raised.
  if (!ctx_.running->load()) {
    if (raised_) (void)co_await clear_steering();
    co_return false;
  }

  if (!ctx_.detection_enabled->load()) {
    // Also runs while a previous clear did not succeed, so a failed clear is retried on every pass
    // until it works.
    if (raised_ || !cleared_) {
      cleared_ = co_await clear_steering();
      raised_ = false;
    }
    // The servers are forgotten with the ports: the clearing removed their routes, and a
    // remembered set would keep them from being sent again when detection comes back on.
    sent_ports_.clear();
    servers_.clear();
    empty_passes_ = 0;
    co_return true;
  }

  const MetricsStore& m = *ctx_.metrics;
  std::uint32_t baseline = m.baseline.load();
  // The baseline falls back to the exchange-point figure and then to kDefaultLatency.
  if (baseline == 0) baseline = m.ixptt.load();
  if (baseline == 0) baseline = kDefaultLatency;
  std::vector<GameRecord> active;
  for (auto& record : ctx_.games->scan(baseline, m.relay.load(), m.jitter.load(), m.loss.load())) {
    // Only enabled games without a pending prompt keep the tunnel up.
    if (record.enabled && !record.pending_prompt) active.push_back(std::move(record));
  }

  if (active.empty()) {
    ++empty_passes_;
    // Lowering happens once; the count keeps rising but raised_ is then false.
    if (empty_passes_ >= kEmptyPassesBeforeLowering && raised_) {
      log()->info("No game running for a while: lowering the tunnel");
      cleared_ = co_await clear_steering();
      raised_ = false;
      sent_ports_.clear();
      servers_.clear();
    }
    co_return true;
  }

  empty_passes_ = 0;
  if (!raised_) co_await raise();
  // If raising failed, PIDs are not sent, but ports and servers are still synced.
  if (raised_) {
    auto pids = nlohmann::json::array();
    for (const auto& game : active) pids.push_back(game.pid);
    (void)co_await ctx_.send(list_request("SYNC_GAME_PIDS", "pids", std::move(pids)));
  }
  co_await sync_ports_and_servers(active, ctx_.now());
  co_return true;
}

asio::awaitable<void> run_monitor(MonitorContext context) {
  Monitor monitor(std::move(context));
  while (co_await monitor.pass()) co_await monitor.sleep(kPassInterval);
}

// A failed lookup is logged and the loop waits a full interval. An empty or unparsable list leaves
// the dynamic set as it was. running is checked only between waits.
asio::awaitable<void> run_game_discovery(std::shared_ptr<GameRegistry> games,
                                         std::shared_ptr<const std::atomic<bool>> running,
                                         GameDiscoveryOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running->load()) {
    auto text = co_await client::lookup_txt(options.record_name, options.lookup);
    if (text) {
      if (auto names = client::games_of_record(*text); names && !names->empty()) {
        log()->info("Discovered {} dynamic games from DNS TXT: {}", names->size(), fmt::join(*names, ", "));
        games->set_dynamic(std::set<std::string>(names->begin(), names->end()));
      }
    } else {
      log()->debug("Games TXT lookup failed: {}", text.error());
    }
    timer.expires_after(options.interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kestrune::desktop
