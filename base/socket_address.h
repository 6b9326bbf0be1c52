#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::base {

// An IPv4 or IPv6 address with a port, as plain bytes: the protocol code works with it
// without pulling in any socket API.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> addr{};  // IPv4 uses the first four bytes, network order
  std::uint16_t port = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  // `host_order` as in 0x7F000001 for 127.0.0.1.
  static SocketAddress v4(std::uint32_t host_order, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);

  bool is_v4() const noexcept { return family == Family::V4; }
  bool is_v6() const noexcept { return family == Family::V6; }
  std::uint32_t v4_host_order() const noexcept;
  std::array<std::uint8_t, 4> v4_octets() const noexcept { return {addr[0], addr[1], addr[2], addr[3]}; }

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:p" or "[v6]:p".
std::string format_socket_address(const SocketAddress& a);
// Address alone: "a.b.c.d" or the canonical IPv6 text without brackets.
std::string format_ip(const SocketAddress& a);

// Accepts exactly the two forms above (no host names, no missing port).
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// A bare IPv4 or IPv6 address (no brackets, no port); port is set to 0.
std::optional<SocketAddress> parse_ip(std::string_view text);

}  // namespace kestrune::base

template <>
struct std::hash<kestrune::base::SocketAddress> {
  std::size_t operator()(const kestrune::base::SocketAddress& a) const noexcept;
};

template <>
struct fmt::formatter<kestrune::base::SocketAddress> : fmt::formatter<std::string_view> {
  auto format(const kestrune::base::SocketAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::base::format_socket_address(a), ctx);
  }
};
