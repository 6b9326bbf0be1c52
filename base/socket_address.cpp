/*
 * Builds, parses, formats and hashes SocketAddress values, which keep IPv4 or IPv6 bytes in
 * network order together with a port. Parsing accepts only dotted IPv4 without leading zeros or
 * IPv6 text. A socket address must be "a.b.c.d:port" or "[v6]:port", and formatting produces the
 * same forms. The hash mixes only the bytes that the family uses.
 */
#include "base/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/bytes.h"

namespace kestrune::base {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t p) {
  SocketAddress a;
  a.family = Family::V4;
  std::memcpy(a.addr.data(), octets.data(), 4);
  a.port = p;
  return a;
}

// store_be32 writes the most significant byte first, so 0x0A000001 gives octets 10, 0, 0, 1.
SocketAddress SocketAddress::v4(std::uint32_t host_order, std::uint16_t p) {
  std::array<std::uint8_t, 4> o{};
  store_be32(o.data(), host_order);
  return v4(o, p);
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t p) {
  SocketAddress a;
  a.family = Family::V6;
  a.addr = bytes;
  a.port = p;
  return a;
}

// This reverses the v4(uint32) constructor by reading the first four address bytes big-endian.
std::uint32_t SocketAddress::v4_host_order() const noexcept { return load_be32(addr.data()); }

std::string format_ip(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  // inet_ntop reads 4 or 16 bytes from addr, depending on the family.
  inet_ntop(a.is_v4() ? AF_INET : AF_INET6, a.addr.data(), buf, sizeof buf);
  return buf;
}

std::string format_socket_address(const SocketAddress& a) {
  if (a.is_v4()) return fmt::format("{}:{}", format_ip(a), a.port);
  return fmt::format("[{}]:{}", format_ip(a), a.port);
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // More than five characters is refused early, so "000053" fails while "65536" is rejected by the
  // range check below.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    // The fourth part is the whole remainder, so trailing text such as "1.2.3.4.5" makes it fail.
    const std::string_view part = (i < 3) ? s.substr(0, dot) : s;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3) return std::nullopt;
    // Leading zeros are ambiguous (octal in some parsers), so they are refused.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || end != part.data() + part.size() || v > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    // Only the first three parts are followed by a dot, so only they are removed from the front of
    // the text.
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) {
  // inet_pton needs a NUL-terminated string. Refusing text of INET6_ADDRSTRLEN characters or more
  // leaves room for the terminator in the zeroed buffer.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, s.data(), s.size());
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SocketAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_v4(text)) return SocketAddress::v4(*v4, 0);
  if (auto v6 = parse_v6(text)) return SocketAddress::v6(*v6, 0);
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    // The port follows the first "]:". For "[::1]:53" the address is "::1" and the port is "53".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddress::v6(*ip, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddress::v4(*ip, *port);
}

}  // namespace kestrune::base

std::size_t std::hash<kestrune::base::SocketAddress>::operator()(
    const kestrune::base::SocketAddress& a) const noexcept {
  // FNV-1a over the significant bytes: cheap, and the relay keys its session maps with it.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  // Mixing the family in first keeps an IPv4 address and an IPv6 address with equal leading bytes
  // apart.
  mix(static_cast<std::uint8_t>(a.family));
  // Only the four IPv4 bytes are hashed, so whatever the remaining storage holds does not affect
  // the result.
  const std::size_t n = a.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) mix(a.addr[i]);
  mix(static_cast<std::uint8_t>(a.port >> 8));
  mix(static_cast<std::uint8_t>(a.port));
  return static_cast<std::size_t>(h);
}
