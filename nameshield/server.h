#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "nameshield/resolver.h"

namespace kestrune::nameshield {

inline constexpr std::uint16_t kDefaultPort = 5354;

// The standalone program's listen address from the value of PORT (nothing when unset).
tl::expected<SocketAddress, std::string> listen_address(const std::optional<std::string>& port);

// UDP DNS server: one receive loop, one task per datagram, every answer sent from the one socket.
class DnsServer {
 public:
  static tl::expected<DnsServer, asio::error_code> bind(const asio::any_io_executor& ex, const SocketAddress& address,
                                                       std::shared_ptr<Resolver> resolver);
  // For a socket bound elsewhere (the daemon binds it to report the failure to its caller).
  DnsServer(asio::ip::udp::socket socket, std::shared_ptr<Resolver> resolver);

  // The receive loop. It ends only when the socket is closed or the task is cancelled, and
  // however it ends (cancelled, also before its first step, failed, or its task destroyed with
  // its context) it closes the socket at once, so the port can be bound again straight away even
  // while answers to earlier queries are still being resolved; those are then dropped.
  asio::awaitable<void> run();

  // The socket's local address, or nothing when it cannot be read (also once the loop ended).
  std::optional<SocketAddress> local_address() const;

  struct SharedSocket;

 private:
  std::shared_ptr<SharedSocket> socket_;
  std::shared_ptr<Resolver> resolver_;
  SocketAddress requested_;
};

}  // namespace kestrune::nameshield
