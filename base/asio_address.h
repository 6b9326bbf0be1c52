#pragma once

#include <asio/ip/udp.hpp>

#include "base/socket_address.h"

namespace kestrune::base {

inline asio::ip::udp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.is_v4()) return {asio::ip::address_v4(a.v4_octets()), a.port};
  return {asio::ip::address_v6(a.addr), a.port};
}

inline SocketAddress from_endpoint(const asio::ip::udp::endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v4()) return SocketAddress::v4(ip.to_v4().to_bytes(), e.port());
  const auto v6 = ip.to_v6();
  // Dual-stack sockets report IPv4 peers as ::ffff:a.b.c.d; the protocol only knows IPv4 targets.
  if (v6.is_v4_mapped()) return SocketAddress::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(), e.port());
  return SocketAddress::v6(v6.to_bytes(), e.port());
}

}  // namespace kestrune::base
