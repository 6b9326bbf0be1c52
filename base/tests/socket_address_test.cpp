/*
 * Tests round trips between socket address text and values, the malformed forms that are refused,
 * and that comparison, hashing and fmt output depend on family, address bytes and port.
 */
#include "base/socket_address.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(SocketAddress, RoundTripsTheTwoTextForms) {
  // Each text must format back unchanged. So IPv6 comes out in these compressed forms, and the
  // mapped address keeps its dotted tail.
  for (const char* text : {"127.0.0.1:443", "0.0.0.0:0", "255.255.255.255:65535", "198.18.0.2:27015", "[::1]:4433",
                           "[2001:db8::5]:53", "[::ffff:1.2.3.4]:80"}) {
    auto a = parse_socket_address(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(format_socket_address(*a), text);
  }
}

TEST(SocketAddress, RefusesMalformedText) {
  // Refused: missing, out-of-range, signed or padded ports; octet overflow, a wrong octet count or
  // leading zeros; stray spaces; unbracketed IPv6; IPv4 in brackets; and host names.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", ":443", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:4a",
                           "256.0.0.1:1", "1.2.3:1", "1.2.3.4.5:1", "01.2.3.4:1", "1..3.4:1", " 1.2.3.4:1",
                           "1.2.3.4:1 ", "::1:443", "[::1]", "[::1]443", "[1.2.3.4]:1", "[zz::1]:1",
                           "relay.example:443", "1.2.3.4:000443"}) {
    EXPECT_FALSE(parse_socket_address(text)) << '"' << text << '"';
  }
}

TEST(SocketAddress, ComparesAndHashesByFamilyAddressAndPort) {
  const auto a = SocketAddress::v4(0xC6120002u, 9);
  EXPECT_EQ(a, *parse_socket_address("198.18.0.2:9"));
  EXPECT_EQ(a.v4_host_order(), 0xC6120002u);
  EXPECT_NE(a, SocketAddress::v4(0xC6120002u, 10));
  // The IPv6 and IPv4 any-addresses with the same port still differ, because the family is part of
  // the comparison.
  EXPECT_NE(*parse_socket_address("[::]:9"), *parse_socket_address("0.0.0.0:9"));
  EXPECT_EQ(std::hash<SocketAddress>{}(a), std::hash<SocketAddress>{}(*parse_socket_address("198.18.0.2:9")));
  EXPECT_EQ(fmt::format("{}", a), "198.18.0.2:9");
}

}  // namespace
}  // namespace kestrune::base
