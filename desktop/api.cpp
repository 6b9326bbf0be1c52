/*
 * Serves the desktop HTTP API: respond checks the request against the expected port, matches a
 * route, answers fixed routes directly and otherwise acts on the shared game registry, the
 * detection flag or the daemon over its socket. The status route joins a local metrics snapshot,
 * the scanned games and the daemon's STATUS reply through build_status, which prefers the tunnel's
 * route statistics when the reply carries them and falls back to the local relay figures
 * otherwise. Every JSON body is dumped on one line with invalid UTF-8 replaced.
 */
#include "desktop/api.h"

#include <cmath>

#include <fmt/format.h>

#include "base/profile.h"

namespace kestrune::desktop {
namespace {

// The tunnel statistics the status object carries over from the daemon unchanged.
constexpr const char* kCopiedStats[] = {"jitter_a_ms", "jitter_b_ms", "loss_a_pct", "loss_b_pct",
                                        "down_a",      "down_b",      "egress",     "direct_rtt_ms",
                                        "primary",     "duplicating", "fec"};

// The pointer points into object, so it is valid only while object lives unchanged; a non-object
// or an absent name gives null, so any reply shape can be probed without throwing.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Integers count as numbers too; a string, boolean or null member gives the fallback just like an
// absent one.
double number_or(const nlohmann::json& object, const char* name, double fallback) {
  const auto* m = member(object, name);
  return m && m->is_number() ? m->get<double>() : fallback;
}

std::string route_name(const nlohmann::json& stats, const char* name, std::string_view fallback) {
  const auto* m = member(stats, name);
  return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

// Text from outside (process names, system error texts, paths) may hold invalid UTF-8; it is
// replaced rather than allowed to fail the reply.
template <class Json>
std::string compact(const Json& value) {
  // An indent of -1 writes no newlines, and ensure_ascii false keeps valid UTF-8 as it is instead
  // of escaping it.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<GameRecord> scan_games(const ApiContext& context, const MetricsSnapshot& m) {
  return context.shared.games->scan(m.baseline, m.relay, m.jitter, m.loss);
}

// No games give the body "[]".
std::string games_body(const std::vector<GameRecord>& games) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& g : games) array.push_back(to_json(g));
  return compact(array);
}

std::string json_b(const nlohmann::json& body) { return response(BodyKind::JsonB, compact(body)); }

}  // namespace

// Example: -0.25 becomes -2.5, std::round gives -3, and the result is -0.3.
nlohmann::json round1(double value) {
  if (!std::isfinite(value)) return nullptr;
  return std::round(value * 10.0) / 10.0;
}

nlohmann::json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Printing the float with fmt's shortest form and reading that text back as a double drops the
  // digits that widening the float straight to double would add.
  return std::stod(fmt::format("{}", value));
}

StatusObject build_status(const MetricsSnapshot& m, bool detection_enabled, const std::vector<GameRecord>& games,
                          const std::optional<nlohmann::json>& reply) {
  // Games count as active only when enabled and not waiting on a prompt, and only while detection
  // is on.
  std::uint32_t active = 0;
  std::uint32_t lag = 0;
  if (detection_enabled) {
    for (const auto& g : games) active += g.enabled && !g.pending_prompt ? 1 : 0;
    if (active > 0 && m.relay < m.baseline) {
      // Percent by which the relay beats the baseline, widened to 64 bits before the multiply:
      // baseline 80, relay 60 gives 20 * 100 / 80 = 25; a relay at or above the baseline leaves 0.
      lag = static_cast<std::uint32_t>((std::uint64_t{m.baseline} - m.relay) * 100 / m.baseline);
    }
  }

  bool nameshield_active = false;
  std::string route_a(base::profile::kRelayAName);
  std::string route_b(base::profile::kRelayBName);
  // Without a reply or without multipath_stats these defaults stand: profile route names and RTTs
  // of 0.
  double rtt_a = 0, rtt_b = 0, best = 0;
  nlohmann::json extra = nlohmann::json::object();
  if (reply) {
    const auto* dns = member(*reply, "dns_active");
    nameshield_active = dns && dns->is_boolean() && dns->get<bool>();
    if (const auto* stats = member(*reply, "multipath_stats")) {
      route_a = route_name(*stats, "route_a", route_a);
      route_b = route_name(*stats, "route_b", route_b);
      rtt_a = number_or(*stats, "rtt_a_ms", 0);
      rtt_b = number_or(*stats, "rtt_b_ms", 0);
      // A value of 0 or below counts as no measurement: a=0, b=35 gives best 35; a=20, b=35 gives
      // 20.
      if (rtt_a > 0 && rtt_b > 0) {
        best = std::min(rtt_a, rtt_b);
      } else if (rtt_a > 0) {
        best = rtt_a;
      } else if (rtt_b > 0) {
        best = rtt_b;
      }
      // Only keys present in the stats are copied, so a key missing in the daemon's reply is also
      // missing in the status object.
      for (const char* name : kCopiedStats) {
        if (const auto* v = member(*stats, name)) extra[name] = *v;
      }
    }
  }
  // The tunnel counts as up only when at least one copied key arrived; stats with only route names
  // and RTTs report it down.
  const bool tunnel_up = !extra.empty();

  double ix_rtt = m.relay, ix_jitter = m.jitter, ix_loss = m.loss;
  if (tunnel_up) {
    ix_rtt = best > 0 ? best : m.relay;
    const double ja = number_or(extra, "jitter_a_ms", m.jitter);
    const double jb = number_or(extra, "jitter_b_ms", m.jitter);
    // Both positive takes the lower jitter, otherwise the larger one, which is the only positive
    // value if any: ja=4, jb=0 gives 4.
    ix_jitter = ja > 0 && jb > 0 ? std::min(ja, jb) : std::max(ja, jb);
    const double la = number_or(extra, "loss_a_pct", m.loss);
    const double lb = number_or(extra, "loss_b_pct", m.loss);
    // Loss uses >= 0 because 0 % is a real reading, and a negative value yields to the other
    // route: la=-1, lb=2 gives 2.
    ix_loss = la >= 0 && lb >= 0 ? std::min(la, lb) : std::max(la, lb);
  }
  // A nonzero IX PTT measurement replaces the RTT from either source.
  if (m.ixptt != 0) ix_rtt = m.ixptt;

  const auto optional_text = [](const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  nlohmann::json object = {
      {"connected", true},
      {"active_games", active},
      {"lag_reduction", lag},
      {"relay_ping", m.relay},
      {"baseline_ping", m.baseline},
      {"local_rtt_ms", m.local},
      {"provider_rtt_ms", m.provider},
      {"ix_ptt_rtt_ms", m.ixptt},
      {"local_gw_ip", optional_text(m.gateway_ip)},
      {"provider_ip", optional_text(m.provider_ip)},
      {"nameshield_ping", 0},
      {"packet_loss", float_json(m.loss)},
      {"dns_gain", lag},
      {"jitter_reduction", m.jitter},
      {"ix_rtt_ms", round1(ix_rtt)},
      {"ix_jitter_ms", round1(ix_jitter)},
      {"ix_loss_pct", round1(ix_loss)},
      {"route_a", route_a},
      {"route_b", route_b},
      {"rtt_a_ms", round1(rtt_a)},
      {"rtt_b_ms", round1(rtt_b)},
      {"baseline_history", m.baseline_history},
      {"optimized_history", m.optimized_history},
      {"detection_enabled", detection_enabled},
      {"nameshield_active", nameshield_active},
      {"tunnel_up", tunnel_up},
  };
  // None of the copied names match a key written above, so this only adds the tunnel's own figures
  // to the object.
  for (const auto& [name, value] : extra.items()) object[name] = value;
  return {std::move(object), best};
}

asio::awaitable<std::string> respond(const ApiContext& context, std::string request) {
  // Requests failing the Host and Origin checks for this port are refused before any route is
  // matched.
  if (!request_allowed(request, context.port)) co_return std::string(kForbiddenResponse);
  const Route route = match_route(request);
  if (auto fixed = static_response(route)) co_return std::move(*fixed);

  const DesktopShared& shared = context.shared;
  // Each call sends one JSON request line with both the user and the system socket paths, and
  // yields the reply line and its parsed value, or an error text.
  const auto ask = [&](const control::IpcRequest& r) {
    return send_request_line(request_json(r).dump(), shared.socket_path, context.system_socket_path);
  };

  switch (route) {
    case Route::Games: {
      // With detection off no scan runs and the list is always empty.
      if (!shared.detection_enabled->load(std::memory_order_relaxed)) co_return response(BodyKind::JsonA, "[]");
      co_return response(BodyKind::JsonA, games_body(scan_games(context, shared.metrics->snapshot())));
    }
    case Route::AcceptGame:
    case Route::IgnoreGame:
    case Route::ToggleGame: {
      // Only a prompt or a row of a game names an id the registry does not know yet; any other
      // id would only grow the catalogue, which is written to the disk at every choice.
      if (const auto id = read_game_id(request); id && shared.games->knows(std::string(*id))) {
        const std::string game(*id);
        if (route == Route::AcceptGame) shared.games->accept(game);
        if (route == Route::IgnoreGame) shared.games->ignore(game);
        if (route == Route::ToggleGame) shared.games->toggle(game);
      }
      // The same reply comes for a missing or unknown id, so the caller cannot tell whether
      // anything changed.
      co_return std::string(kOkResponse);
    }
    case Route::Detection: {
      const bool enabled = read_enabled(request);
      // exchange returns the previous value, so only a switch from off to on starts the prober;
      // repeated enables do not.
      const bool was_enabled = shared.detection_enabled->exchange(enabled, std::memory_order_relaxed);
      if (enabled && !was_enabled && context.start_prober) context.start_prober();
      co_return json_b({{"detection_enabled", enabled}, {"status", "ok"}});
    }
    case Route::Dns: {
      auto reply = co_await ask({control::IpcRequest::SetDns{read_enabled(request)}});
      if (!reply) co_return json_b({{"error", reply.error()}, {"status", "offline"}});
      // The daemon's reply line is passed through unchanged.
      co_return response(BodyKind::JsonB, reply->line);
    }
    case Route::Daemon: {
      // A missing socket file is reported with its path, without trying to connect.
      if (!path_exists(shared.socket_path)) {
        co_return json_b({{"connected", false}, {"socket", shared.socket_path.string()}});
      }
      auto reply = co_await ask({control::IpcRequest::Status{}});
      if (!reply) co_return json_b({{"connected", false}, {"error", reply.error()}});
      co_return response(BodyKind::JsonB, reply->line);
    }
    case Route::SwitchEgress: {
      auto reply = co_await ask({control::IpcRequest::SwitchEgress{}});
      if (!reply) co_return json_b({{"error", reply.error()}, {"status", "error"}});
      co_return response(BodyKind::JsonB, reply->line);
    }
    case Route::Status: {
      // The snapshot is taken before the daemon is asked, so the local figures and the reply may
      // be some time apart.
      const MetricsSnapshot m = shared.metrics->snapshot();
      const bool detection = shared.detection_enabled->load(std::memory_order_relaxed);
      const std::vector<GameRecord> games = detection ? scan_games(context, m) : std::vector<GameRecord>{};
      auto reply = co_await ask({control::IpcRequest::Status{}});
      std::optional<nlohmann::json> value;
      // A failed STATUS request leaves value empty, so build_status reports the tunnel down and
      // uses the local figures.
      if (reply) value = std::move(reply->value);
      auto status = build_status(m, detection, games, value);
      // Every status poll that reports a positive best RTT adds one point to the optimized
      // history.
      if (status.best_rtt > 0) shared.metrics->record_optimized(status.best_rtt);
      co_return response(BodyKind::JsonA, compact(status.object));
    }
    default:
      // Unmatched routes get the fixed not-found response.
      co_return std::string(kNotFoundResponse);
  }
}

}  // namespace kestrune::desktop
