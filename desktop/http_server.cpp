#include "desktop/http_server.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/cloexec.h"
#include "desktop/http_router.h"

namespace kestrune::desktop {
namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, Responder respond) {
  std::array<char, kMaxRequestBytes> buffer{};
  auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
  if (read_error || n == 0) co_return;
  std::string reply = co_await respond(request_text(std::span<const char>(buffer.data(), n)));
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  (void)written;
  if (write_error) co_return;
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, std::shared_ptr<std::atomic<bool>> running,
                                 Responder respond) {
  const auto executor = co_await asio::this_coro::executor;
  while (running->load(std::memory_order_relaxed)) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (!running->load(std::memory_order_relaxed)) break;
    if (error) {
      // Out of descriptors and similar: do not spin on the same error.
      if (error != asio::error::operation_aborted && error != asio::error::connection_aborted) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    base::set_cloexec(socket.native_handle());
    asio::co_spawn(executor, handle_connection(std::move(socket), respond), asio::detached);
  }
}

asio::awaitable<tl::expected<asio::ip::tcp::acceptor, std::error_code>> bind_listener(
    asio::ip::tcp::endpoint endpoint, BindRetry retry) {
  const auto executor = co_await asio::this_coro::executor;
  std::error_code error;
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    asio::ip::tcp::acceptor acceptor(executor);
    error = {};
    error = base::open_cloexec(acceptor, endpoint.protocol());
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) co_return std::move(acceptor);
    if (error != asio::error::address_in_use) co_return tl::unexpected(error);
    asio::steady_timer pause(executor, retry.wait);
    co_await pause.async_wait(kNoThrow);
  }
  co_return tl::unexpected(error);
}

}  // namespace kestrune::desktop
