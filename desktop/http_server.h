#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "desktop/http_router.h"

namespace kestrune::desktop {

// Turns the text of one request (already converted from the bytes read) into the whole response.
using Responder = std::function<asio::awaitable<std::string>(std::string request)>;

// Any local program can connect to 127.0.0.1; only the desktop's own user and root are
// answered. The owner of the peer's socket comes from <proc_root>/net/tcp.
struct PeerFilter {
  std::filesystem::path proc_root = "/proc";
  uid_t own_uid = 0;
};

struct HttpServerOptions {
  // A request's head (request line and headers) may be at most this long.
  std::size_t max_head_bytes = kMaxRequestBytes;
  // The whole request must arrive within this time, and the response leave within it.
  std::chrono::milliseconds timeout{5000};
  // Connections still waiting for their request. One more evicts the oldest of them: idle
  // connections cannot starve the page, whose requests arrive whole at once.
  std::size_t max_waiting = 64;
  // None: every peer is answered.
  std::optional<PeerFilter> peers;
};

// Serves connections until `running` is found false after an accept: one handler task per
// connection reads the head (and a body of the given Content-Length, within the same bound),
// writes one complete response and closes. Accept errors are ignored.
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, std::shared_ptr<std::atomic<bool>> running,
                                 Responder respond, HttpServerOptions options = {});

struct BindRetry {
  int attempts = 5;
  std::chrono::milliseconds wait{300};
};

// Binds a listener; while the address is in use it waits (without blocking the runtime) and tries
// again, the wait following every failed attempt. Any other error is returned at once;
// address_in_use after the last attempt means another program holds the port.
asio::awaitable<tl::expected<asio::ip::tcp::acceptor, std::error_code>> bind_listener(
    asio::ip::tcp::endpoint endpoint, BindRetry retry = {});

}  // namespace kestrune::desktop
