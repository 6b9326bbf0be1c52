#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "desktop/http_router.h"
#include "desktop/http_server.h"

namespace {

using namespace kestrune;

asio::awaitable<int> run() {
  const auto log = base::logger("kestrune_desktop");
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), desktop::kHttpPort);
  auto acceptor = co_await desktop::bind_listener(endpoint);
  if (!acceptor) {
    log->error("{}", acceptor.error().message());
    co_return EXIT_FAILURE;
  }
  log->info("Kestrune Desktop UI listening on http://{}", "127.0.0.1:4545");
  auto running = std::make_shared<std::atomic<bool>>(true);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 desktop::serve_http(std::move(*acceptor), running,
                                     [](std::string request) -> asio::awaitable<std::string> {
                                       if (!desktop::request_allowed(request)) {
                                         co_return std::string(desktop::kForbiddenResponse);
                                       }
                                       const auto reply = desktop::static_response(desktop::match_route(request));
                                       co_return reply ? *reply : std::string(desktop::kNotFoundResponse);
                                     }),
                 asio::detached);
  asio::signal_set signals(executor, SIGINT);
  co_await signals.async_wait(asio::use_awaitable);
  running->store(false);
  co_return EXIT_SUCCESS;
}

}  // namespace

int main() {
  kestrune::base::install_logging_or_exit("kestrune-desktop");
  asio::io_context io;
  int status = EXIT_FAILURE;
  asio::co_spawn(io, run(), [&](std::exception_ptr, int result) {
    status = result;
    io.stop();
  });
  io.run();
  return status;
}
