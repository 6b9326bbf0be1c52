// kestrune-client: brings up a MultipathClient for two relay endpoints and holds it, idle,
// until SIGINT. A harness for the client object against relays on this machine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <tl/expected.hpp>

#include "base/log.h"
#include "client/env_text.h"
#include "client/multipath_client.h"
#include "client/session.h"

namespace {

using kestrune::base::SocketAddress;
using namespace kestrune::client;

// Session id handed to MultipathClient::create; the client uses it as the main session id in every
// packet header.
constexpr std::uint32_t kSessionId = 1001;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = kestrune::base::logger("kestrune_client");
  return l;
}

// The fallback applies only when env_text yields no value; a set but unparsable value is an error,
// not replaced by the fallback.
tl::expected<SocketAddress, std::string> route_from_env(const char* name, const char* fallback) {
  const std::string text = env_text(name).value_or(fallback);
  if (auto parsed = kestrune::base::parse_socket_address(text)) return *parsed;
  return tl::unexpected(fmt::format("{} is not a socket address: \"{}\" (expected a.b.c.d:port or [v6]:port)", name, text));
}

// Succeeds only after SIGINT arrives; any parse, creation or signal failure ends the coroutine
// early with a message for main to print.
asio::awaitable<tl::expected<void, std::string>> run() {
  auto ex = co_await asio::this_coro::executor;
  const auto route_a = route_from_env("ROUTE_A", "127.0.0.1:40001");
  if (!route_a) co_return tl::unexpected(route_a.error());
  const auto route_b = route_from_env("ROUTE_B", "127.0.0.1:40002");
  if (!route_b) co_return tl::unexpected(route_b.error());

  auto key = initial_session_key();
  log()->info("Starting Tideway Client Multipath (Route A: {}, Route B: {})", *route_a, *route_b);
  auto client = MultipathClient::create(ex, *route_a, *route_b, kSessionId, key);
  // Wiped right after create, whether or not creation succeeded, so the local copy does not
  // outlive the call.
  sodium_memzero(key.data(), key.size());
  if (!client) co_return tl::unexpected(to_string(client.error()));
  // Holding the shared_ptr keeps the client and its sockets alive for the whole wait.
  auto held = std::move(*client);

  // Registered before "ready" is printed: an interrupt sent as soon as the line appears must
  // find the handler in place rather than the default action.
  asio::signal_set signals(ex);
  asio::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return tl::unexpected(fmt::format("cannot install the SIGINT handler: {}", ec.message()));
  log()->info("Tideway Client ready. Waiting for network traffic...");
  // as_tuple turns a failed wait into a returned error code instead of an exception.
  auto [wait_ec, signal] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return tl::unexpected(fmt::format("waiting for SIGINT failed: {}", wait_ec.message()));
  held.reset();  // closes both sockets
  co_return tl::expected<void, std::string>{};
}

}  // namespace

int main() {
  kestrune::base::install_logging_or_exit("kestrune-client");
  try {
    asio::io_context io;
    std::optional<tl::expected<void, std::string>> outcome;
    // Converts an escaped std::exception into an error string, stores the outcome and stops
    // io_context so the main thread and every worker return from run().
    asio::co_spawn(io, run(), [&](std::exception_ptr e, tl::expected<void, std::string> r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          r = tl::unexpected(std::string(ex.what()));
        }
      }
      outcome = std::move(r);
      io.stop();
    });
    // At least two threads in total, e.g. a hardware_concurrency of 0 (unknown) gives 2, and 8
    // gives 8.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    // Starts at 1 because the main thread below is itself one of the workers.
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    if (outcome && !*outcome) {
      std::fprintf(stderr, "Error: %s\n", outcome->error().c_str());
      return 1;
    }
    // An empty outcome means io stopped without the completion handler running, which is reported
    // as failure.
    return outcome ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: cannot start the runtime: %s\n", e.what());
    return 1;
  }
}
