#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

namespace kestrune::desktop {

// Turns the text of one request (already converted from the bytes read) into the whole response.
using Responder = std::function<asio::awaitable<std::string>(std::string request)>;

// Serves connections until `running` is found false after an accept: one handler task per
// connection, one read of at most 2048 bytes, one complete response, then the connection closes.
// Accept errors are ignored.
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, std::shared_ptr<std::atomic<bool>> running,
                                 Responder respond);

// One connection: read once, answer, close. Public for the benchmark and tests.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, Responder respond);

struct BindRetry {
  int attempts = 5;
  std::chrono::milliseconds wait{300};
};

// Binds a listener; while the address is in use it waits (without blocking the runtime) and tries
// again, the wait following every failed attempt. Any other error is returned at once;
// address_in_use after the last attempt means another instance holds the port.
asio::awaitable<tl::expected<asio::ip::tcp::acceptor, std::error_code>> bind_listener(
    asio::ip::tcp::endpoint endpoint, BindRetry retry = {});

}  // namespace kestrune::desktop
