#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "relay/relay_error.h"

namespace kestrune::relay {

struct MetricsServerLimits {
  // Scrapers are few; anything past this is turned away at once rather than left waiting.
  std::size_t max_connections = 8;
  // The whole exchange, from accept to the last byte of the answer.
  std::chrono::milliseconds timeout{5000};
};

// The scrape endpoint: plain HTTP, one request per connection, `GET /metrics` answered with
// what `render` returns (rendered when asked, on this server's thread).
class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  using Render = std::function<std::string()>;
  static tl::expected<std::shared_ptr<MetricsServer>, RelayError> start(asio::io_context& io,
                                                                        const base::SocketAddress& bind, Render render,
                                                                        MetricsServerLimits limits = {});

  MetricsServer(asio::io_context& io, Render render, MetricsServerLimits limits);
  base::SocketAddress local_address() const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  asio::ip::tcp::acceptor acceptor_;
  Render render_;
  MetricsServerLimits limits_;
  std::size_t open_ = 0;  // connections being served; touched on the server's thread only
};

}  // namespace kestrune::relay
