/*
 * Serves scrape requests over plain HTTP. start opens a listening acceptor on the given address
 * and spawns accept_loop. accept_loop takes connections, turns away any beyond the connection
 * limit, and spawns serve for each one it keeps. serve reads until a complete request head arrives
 * or the deadline fires, classifies the head, and writes one response built by response or plain,
 * which always ends with Connection: close; it then shuts the socket down. The open_ counter is
 * raised in accept_loop and lowered in each serve task's completion handler, and both run on the
 * server's executor.
 */
#include "relay/metrics_server.h"

#include <array>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/asio_address.h"
#include "base/log.h"
#include "base/task_errors.h"
#include "relay/logs.h"
#include "relay/metrics.h"

namespace kestrune::relay {
namespace {

using asio::ip::tcp;
// Completion token that makes each awaited operation return its error code inside a tuple instead
// of throwing, so the loops below test ec directly.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string response(std::string_view status, std::string_view content_type, std::string_view body,
                     std::string_view extra_header = {}) {
  // Content-Length is the body's byte count. extra_header must already end in CRLF because it is
  // placed straight before the Connection line. For example, plain("404 Not Found") gives the
  // 14-byte body "404 Not Found\n".
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", status,
                     content_type, body.size(), extra_header, body);
}

std::string plain(std::string_view status, std::string_view extra_header = {}) {
  return response(status, "text/plain; charset=utf-8", fmt::format("{}\n", status), extra_header);
}

// Converts the project's address type to an endpoint, then rebuilds it as a TCP endpoint from its
// address and port.
tcp::endpoint tcp_endpoint(const base::SocketAddress& a) {
  const auto e = base::to_endpoint(a);
  return {e.address(), e.port()};
}

}  // namespace

MetricsServer::MetricsServer(asio::io_context& io, Render render, MetricsServerLimits limits)
    : acceptor_(io), render_(std::move(render)), limits_(limits) {}

tl::expected<std::shared_ptr<MetricsServer>, RelayError> MetricsServer::start(asio::io_context& io,
                                                                               const base::SocketAddress& bind,
                                                                               Render render,
                                                                               MetricsServerLimits limits) {
  // Made shared before anything else because accept_loop calls shared_from_this, which needs an
  // owning shared_ptr to exist.
  auto server = std::make_shared<MetricsServer>(io, std::move(render), limits);
  const auto endpoint = tcp_endpoint(bind);
  std::error_code ec;
  // Each step runs only when the ones before it succeeded, so ec ends up holding the first
  // failure; reuse_address lets a restarted relay bind while old connections on the port linger.
  server->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) server->acceptor_.bind(endpoint, ec);
  if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(RelayError::io(ec));
  server_log().info("Serving metrics on http://{}/metrics", base::format_socket_address(server->local_address()));
  // The loop is detached; an exception that ends it is logged through the completion handler
  // rather than lost.
  asio::co_spawn(io, server->accept_loop(),
                 base::log_escaped_exception(base::logger("kestrune_relay::server"), "metrics task ended by an exception"));
  return server;
}

base::SocketAddress MetricsServer::local_address() const {
  std::error_code ec;
  const auto e = acceptor_.local_endpoint(ec);
  return base::from_endpoint({e.address(), e.port()});
}

asio::awaitable<void> MetricsServer::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // Closing the acceptor cancels the pending accept with operation_aborted; either sign ends the
    // loop for good.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // The connection went before we took it, or descriptors ran out: the latter fails again at
      // once, so wait a little rather than spin.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // At the limit the new socket is closed at once, so the client sees the connection end instead
    // of waiting in a queue.
    if (open_ >= limits_.max_connections) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++open_;
    // The completion handler runs however serve ends, so open_ is always given back; capturing
    // self keeps the server alive until then.
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), [self](std::exception_ptr) { --self->open_; });
  }
}

asio::awaitable<void> MetricsServer::serve(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers the whole exchange: every read and the final write race against the same
  // timer, so the total time is bounded by limits_.timeout.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(limits_.timeout);
  std::string received;
  std::array<char, 2048> chunk;
  std::string reply;
  for (;;) {
    // The || operator resumes with whichever operation finishes first and cancels the other;
    // variant index 1 means the timer won.
    auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), kTuple) || deadline.async_wait(kTuple));
    if (outcome.index() == 1) co_return;  // too slow: closed without an answer
    const auto [ec, n] = std::get<0>(outcome);
    // The bytes are appended before ec is checked, so data from the last read is still searched
    // for a complete head.
    received.append(chunk.data(), n);
    // A head counts only if it ends within kMaxRequestHead bytes; anything received after its end
    // is ignored.
    if (const auto end = request_head_end(received); end && *end <= kMaxRequestHead) {
      switch (classify_request(std::string_view(received).substr(0, *end))) {
        case MetricsRequest::Metrics:
          reply = response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render_());
          break;
        case MetricsRequest::NotFound: reply = plain("404 Not Found"); break;
        case MetricsRequest::MethodNotAllowed: reply = plain("405 Method Not Allowed", "Allow: GET\r\n"); break;
        case MetricsRequest::BadRequest: reply = plain("400 Bad Request"); break;
      }
      break;
    }
    // With no complete head within kMaxRequestHead bytes, the request is answered 400 instead of
    // buffering more.
    if (received.size() > kMaxRequestHead) {
      reply = plain("400 Bad Request");
      break;
    }
    if (ec) co_return;  // closed or failed before a whole head arrived
  }
  // The result of the write is not used: whether it completes or the deadline expires, the socket
  // is shut down and closed next.
  auto written = co_await (asio::async_write(socket, asio::buffer(reply), kTuple) || deadline.async_wait(kTuple));
  (void)written;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace kestrune::relay
