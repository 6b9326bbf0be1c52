/*
 * Tests parsing of the kernel's TCP table rows and the lookups that map a connection or a
 * listening port to the uid that owns it. The first test feeds raw IPv4 and IPv6 rows along with
 * malformed ones. The second opens a real loopback connection inside this process and expects each
 * lookup to report the effective uid.
 */
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "desktop/tcp_owner.h"

namespace kestrune::desktop {
namespace {

TEST(TcpOwner, RowsOfBothTables) {
  struct Case {
    const char* line;
    bool parses;
    std::uint16_t local_port, remote_port;
    unsigned state;
    uid_t uid;
  };
  // Ports are stored as hex: 11C1 is 4545 and D431 is 54321. A row parses only if it reaches the
  // uid column, so the header line, a row cut off before the uid, an address without a port and an
  // empty line are all rejected.
  const Case cases[] = {
      {"   0: 0100007F:11C1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0",
       true, 4545, 0, 0x0A, 1000},
      {"   3: 00000000000000000000000000000000:11C1 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 77 1 0 100 0 0 10 0",
       true, 4545, 0, 0x0A, 0},
      {"  12: 0100007F:D431 0100007F:11C1 01 00000000:00000000 00:00000000 00000000 65534        0 9 1", true, 54321,
       4545, 0x01, 65534},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false},
      {"   0: 0100007F:11C1 00000000:0000 0A 00000000:00000000 00:00000000 00000000", false},
      {"   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto row = parse_tcp_row(c.line);
    ASSERT_EQ(row.has_value(), c.parses) << c.line;
    if (!row) continue;
    EXPECT_EQ(row->local_port, c.local_port) << c.line;
    EXPECT_EQ(row->remote_port, c.remote_port) << c.line;
    EXPECT_EQ(row->state, c.state) << c.line;
    EXPECT_EQ(row->uid, c.uid) << c.line;
  }
  EXPECT_EQ(ipv4_table_text(asio::ip::make_address_v4("127.0.0.1")), "0100007F");
}

TEST(TcpOwner, TheKernelsTablesNameThisProcess) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  // Both ends of the connection belong to this process, so whichever socket a lookup finds, its
  // owner is geteuid().
  asio::ip::tcp::socket accepted = listener.accept();

  EXPECT_EQ(tcp_peer_uid("/proc", accepted.remote_endpoint(), accepted.local_endpoint()), ::geteuid());
  // The table read whole, as where the diagnostics cannot be asked, says the same.
  EXPECT_EQ(tcp_peer_uid("/proc/self", accepted.remote_endpoint(), accepted.local_endpoint()), ::geteuid());
  // The lookup may get no answer at all. Only when it answers are the owner and a port-1 peer with
  // no matching socket checked.
  if (const auto looked_up = tcp_peer_uid_by_lookup(accepted.remote_endpoint(), accepted.local_endpoint());
      looked_up.answered) {
    EXPECT_TRUE(looked_up.found);
    EXPECT_EQ(looked_up.owner, ::geteuid());
    const auto none = tcp_peer_uid_by_lookup({asio::ip::make_address_v4("127.0.0.1"), 1}, accepted.local_endpoint());
    EXPECT_TRUE(none.answered);
    EXPECT_FALSE(none.found);
  }
  // The other direction is a different socket: the server's own end.
  EXPECT_EQ(tcp_peer_uid("/proc", accepted.local_endpoint(), accepted.remote_endpoint()), ::geteuid());
  // No connection joins port 1 to the listener, so the lookup finds no owner instead of returning
  // a uid.
  EXPECT_EQ(tcp_peer_uid("/proc", {asio::ip::make_address_v4("127.0.0.1"), 1}, accepted.local_endpoint()),
            std::nullopt);
  const auto owners = tcp_listener_uids("/proc", listener.local_endpoint().port());
  EXPECT_EQ(owners, std::vector<uid_t>{::geteuid()});
  // An unreadable proc root yields an empty list rather than an error.
  EXPECT_TRUE(tcp_listener_uids("/nonexistent/kestrune", listener.local_endpoint().port()).empty());
}

}  // namespace
}  // namespace kestrune::desktop
