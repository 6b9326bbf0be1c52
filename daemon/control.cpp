/*
 * Dispatches decoded control requests to the daemon's DNS, optimization, routing, steering and
 * game-watch operations and turns each result into a reply. answer_line decodes a line, runs
 * execute_request and encodes the reply with a trailing newline. Every reply is built by
 * flag_reply, so it carries the current root, DNS and optimization flags. execute_request first
 * retries any recorded failed undo, then checks the command one alternative at a time, leaving
 * SwitchEgress as the fall-through case.
 */
#include "daemon/control.h"

#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/log.h"

#include "daemon/dns_redirect.h"
#include "daemon/game_watch.h"
#include "daemon/recovery.h"
#include "daemon/steering.h"
#include "daemon/tunnel_control.h"

namespace kestrune::daemon {
namespace {

// This logger is only used for the game-watch steering messages.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::game_watch");
  return l;
}

// Renders each routed address as dotted text while holding the routed_ips lock.
asio::awaitable<std::vector<std::string>> routed_ip_texts(DaemonState& state) {
  auto routed = co_await state.routed_ips.lock();
  std::vector<std::string> out;
  out.reserve(routed->size());
  for (const auto& ip : *routed) out.push_back(ip.to_string());
  co_return out;
}

// Steers each started process of the list's user whose name the list holds, on the runtime.
control::IpcResponse watch_games(const std::shared_ptr<DaemonState>& state, std::vector<std::string> names, Requester from) {
  // A connection id of 0, the Requester default used inside the daemon and in tests, has no
  // connection whose close could end a watch, so it is refused like an absent watcher.
  if (!state->game_watch || from.connection == 0) return flag_reply(*state, "error", "Game watch not available");
  // Counted before names is moved into the watcher.
  const auto count = names.size();
  // The callback holds only a weak pointer, so it never keeps the state alive; once the state is
  // gone, events are dropped.
  std::weak_ptr<DaemonState> weak = state;
  auto ex = state->runtime;
  // The callback does no steering itself. It hands pid, uid and name to a coroutine spawned on the
  // runtime executor, and does nothing when the state is gone or no runtime is set.
  auto on_start = [weak, ex](std::uint32_t pid, std::uint32_t uid, const std::string& name) {
    auto s = weak.lock();
    if (!s || !ex) return;
    // The coroutine takes its inputs as parameters rather than captures, because parameters are
    // copied into the coroutine frame and outlive the callback.
    auto steer = [](std::shared_ptr<DaemonState> st, std::uint32_t p, std::uint32_t u,
                    std::string n) -> asio::awaitable<void> {
      // Logged only when steering reports success.
      if (co_await steer_started_process(st, p, u)) log()->info("Game {} (pid {}) steered at its start", n, p);
    };
    asio::co_spawn(*ex, steer(std::move(s), pid, uid, name), asio::detached);
  };
  // watch returns an error text on failure and nothing on success.
  if (auto error = state->game_watch->watch(from.connection, static_cast<std::uint32_t>(from.uid), std::move(names),
                                            std::move(on_start))) {
    return flag_reply(*state, "error", fmt::format("Process events are not available: {}", *error));
  }
  return flag_reply(*state, "ok", fmt::format("Watching {} game name(s)", count));
}

}  // namespace

// The flags are read when the reply is built, so replies after an enable or disable show the new
// state.
control::IpcResponse flag_reply(const DaemonState& state, std::string status, std::optional<std::string> message) {
  return control::IpcResponse{.status = std::move(status),
                     .is_root = state.is_root,
                     .dns_active = state.dns_active.load(),
                     .optimization_active = state.optimization_active.load(),
                     .message = std::move(message)};
}

asio::awaitable<control::IpcResponse> execute_request(std::shared_ptr<DaemonState> state, control::IpcRequest request,
                                             Requester from) {
  using R = control::IpcRequest;
  // Runs before every command, PING included; a line that fails to decode never reaches this
  // point.
  co_await retry_failed_undo(state);
  auto& command = request.command;
  if (std::holds_alternative<R::Ping>(command)) co_return flag_reply(*state, "ok", "PONG");
  if (std::holds_alternative<R::Status>(command)) {
    // The stats are taken before the lock is awaited, so they can be slightly older than the
    // routed list.
    auto stats = multipath_stats_report(*state);
    auto ips = co_await routed_ip_texts(*state);
    auto reply = flag_reply(*state, "ok", std::nullopt);
    reply.multipath_stats = std::move(stats);
    reply.routed_ips = std::move(ips);
    co_return reply;
  }
  if (auto* c = std::get_if<R::SetDns>(&command)) {
    if (c->enabled) {
      auto on = co_await enable_dns(state);
      if (!on) co_return flag_reply(*state, "error", on.error());
    } else {
      co_await disable_dns(state);
    }
    co_return flag_reply(*state, "ok", fmt::format("DNS set to {}", c->enabled));
  }
  if (auto* c = std::get_if<R::SetOptimization>(&command)) {
    if (c->enabled) {
      co_await enable_optimization(state);
    } else {
      co_await disable_optimization(state);
    }
    co_return flag_reply(*state, "ok", fmt::format("Optimization set to {}", c->enabled));
  }
  if (auto* c = std::get_if<R::SyncRoutes>(&command)) {
    co_await sync_routes(state, std::move(c->ips));
    auto reply = flag_reply(*state, "ok", "Routes synchronized");
    reply.routed_ips = co_await routed_ip_texts(*state);
    co_return reply;
  }
  if (auto* c = std::get_if<R::SyncGamePorts>(&command)) {
    co_await sync_game_ports(state, std::move(c->ports));
    co_return flag_reply(*state, "ok", "Game ports synchronized");
  }
  if (auto* c = std::get_if<R::SyncGamePids>(&command)) {
    // A root sender passes no owner; any other sender passes its own uid.
    std::optional<std::uint32_t> owner;
    if (!from.is_root()) owner = static_cast<std::uint32_t>(from.uid);
    co_await sync_game_pids(state, std::move(c->pids), owner);
    auto reply = flag_reply(*state, "ok", "Game processes synchronized");
    reply.routed_ips = co_await routed_ip_texts(*state);
    co_return reply;
  }
  // The listed ports are not used; the reply is "ok" with an empty message.
  if (std::holds_alternative<R::SamplePorts>(command)) co_return flag_reply(*state, "ok", "");
  if (auto* c = std::get_if<R::WatchGames>(&command)) co_return watch_games(state, std::move(c->names), from);
  // SwitchEgress is the only alternative left, and its reply comes straight from switch_egress.
  auto switched = co_await switch_egress(state);
  co_return switched;
}

// A line that fails to decode gets the decoder's error after "Invalid command: " and runs nothing,
// not even the failed-undo retry.
asio::awaitable<std::string> answer_line(std::shared_ptr<DaemonState> state, std::string_view line, Requester from) {
  auto request = control::decode_request(line);
  // Plain statements around each co_await: g++ 12 mishandles temporaries of a co_await that
  // sits inside a conditional expression.
  if (!request) co_return control::encode_response(flag_reply(*state, "error", "Invalid command: " + request.error())) + "\n";
  control::IpcResponse reply = co_await execute_request(state, std::move(*request), from);
  co_return control::encode_response(reply) + "\n";
}

}  // namespace kestrune::daemon
