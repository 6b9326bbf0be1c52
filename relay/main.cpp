// kestrune-relay: the hosted end of the tunnel. Configured by RELAY_BIND, RELAY_KEY_PATH,
// RELAY_PEER, RELAY_MAX_SESSIONS and RELAY_METRICS_BIND; runs until SIGINT.
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/log.h"
#include "base/random.h"
#include "proto/x25519.h"
#include "relay/config.h"
#include "relay/forwarder.h"
#include "relay/metrics.h"
#include "relay/metrics_server.h"
#include "relay/startup.h"

using namespace kestrune;

namespace {

// A runtime for one thread, which can drop the tasks it holds before it is destroyed.
struct Runtime : asio::io_context {
  Runtime() : asio::io_context(1) {}
  void drop_tasks() { shutdown(); }
};

// One worker per CPU the process may run on, like the runtime's usual default.
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int fail(const relay::StartupError& e) {
  std::fprintf(stderr, "Error: %s\n", relay::debug_string(e).c_str());
  return 1;
}

}  // namespace

int main() {
  base::install_logging_or_exit("kestrune-relay");
  const auto log = base::logger("kestrune_relay::server");

  const auto bind_text = relay::unicode_env("RELAY_BIND").value_or("0.0.0.0:443");
  const auto bind = relay::parse_address_variable("RELAY_BIND", bind_text);
  if (!bind) return fail(bind.error());

  const std::string key_path = relay::choose_key_path();
  const proto::Key secret = relay::obtain_static_secret(key_path);
  const proto::Key public_key = proto::x25519_public(secret);
  log->info("Tideway Relay Public Key (hex): {}", relay::hex_key(public_key));

  proto::Key unknown_session_key{};
  base::random_bytes(unknown_session_key, "Failed to get system randomness for server key");
  log->info("Starting Tideway Relay Server on {}", *bind);

  relay::RelayConfig config;
  config.bind = *bind;
  config.static_secret = std::make_shared<const proto::Key>(secret);
  config.unknown_session_key = unknown_session_key;
  config.static_public = public_key;

  if (const auto max_text = relay::unicode_env("RELAY_MAX_SESSIONS")) {
    const auto max = relay::parse_count_variable("RELAY_MAX_SESSIONS", *max_text);
    if (!max) return fail(max.error());
    config.limits.max_sessions = *max;
  }
  log->info("Session limit: {} sessions", config.limits.max_sessions);

  if (const auto peer_text = relay::unicode_env("RELAY_PEER")) {
    const auto peer = relay::parse_address_variable("RELAY_PEER", *peer_text);
    if (!peer) return fail(peer.error());
    log->info("Peer relay = {}", *peer);
    config.peer = *peer;
  }

  if (const auto metrics_text = relay::unicode_env("RELAY_METRICS_BIND")) {
    const auto metrics = relay::parse_address_variable("RELAY_METRICS_BIND", *metrics_text);
    if (!metrics) return fail(metrics.error());
    config.metrics_bind = *metrics;
  }

  // One runtime per worker thread, each run by that thread alone. A runtime shared by several
  // threads wakes a second thread for every datagram (to take over waiting on the sockets while
  // the first one handles it): a wake-up the datagram does not need, on a machine where every
  // wake-up can come late. Each runtime has its own client socket, the kernel spreads clients
  // over them, and a session's socket lives on the runtime that first carried it.
  const unsigned workers = worker_count();
  std::vector<std::unique_ptr<Runtime>> contexts;
  for (unsigned i = 0; i < workers; ++i) contexts.push_back(std::make_unique<Runtime>());
  std::vector<asio::io_context*> session_contexts;
  for (auto& c : contexts) session_contexts.push_back(c.get());
  auto& io = *contexts.front();
  // Registered before the socket opens, so an interrupt during start-up already ends cleanly.
  asio::signal_set signals(io);
  std::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) return fail(relay::StartupError::from(relay::RelayError::io(ec)));

  auto forwarder = relay::Forwarder::start(io, config, session_contexts);
  if (!forwarder) return fail(relay::StartupError::from(forwarder.error()));

  std::shared_ptr<relay::MetricsServer> metrics_server;
  if (config.metrics_bind) {
    const auto render = [&counters = (*forwarder)->core().counters()] {
      return relay::render_metrics(counters.sum(), counters.primary_sessions(), counters.secondary_sessions(),
                                   relay::read_process_stats(), KESTRUNE_VERSION);
    };
    auto started = relay::MetricsServer::start(io, *config.metrics_bind, render);
    if (!started) return fail(relay::StartupError::from(started.error()));
    metrics_server = std::move(*started);
  }

  // The other runtimes may have no session yet: they wait for one rather than return.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (std::size_t i = 1; i < contexts.size(); ++i) keep.push_back(asio::make_work_guard(*contexts[i]));
  const auto stop_all = [&contexts] {
    for (auto& c : contexts) c->stop();
  };
  signals.async_wait([&](const std::error_code& e, int) {
    if (e) return;
    log->info("Relay server shutting down.");
    stop_all();
  });

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts.size(); ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
  io.run();
  stop_all();
  for (auto& t : threads) t.join();

  // Sessions go before the runtime: closing their sockets wakes tasks that the runtime owns.
  config.session_table->locked([](relay::SessionTable::Map& m) { m.clear(); });
  // The tasks parked in one runtime hold objects of the others (the forwarder's socket and
  // timer live in the first, session sockets anywhere): every runtime drops its tasks while all
  // of them still exist, before the first one is destroyed.
  for (auto& c : contexts) c->drop_tasks();
  return 0;
}
