#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

// Who owns a TCP socket of this network namespace, as <proc>/net/tcp and <proc>/net/tcp6 tell.
// Loopback carries no credentials the way a Unix socket does; the kernel's socket table is the
// only place that says which user holds the other end of a connection or a listener.
namespace kestrune::desktop {

// The owner of the socket at `peer` whose far end is `local` (our side of an accepted
// connection); none when the table has no such socket or cannot be read.
std::optional<uid_t> tcp_peer_uid(const std::filesystem::path& proc_root, const asio::ip::tcp::endpoint& peer,
                                  const asio::ip::tcp::endpoint& local);

// The same answer from the kernel's socket diagnostics, asked for that one socket: an owner or no
// such socket when `answered`; not answered when the kernel cannot be asked that way.
struct SocketLookup {
  bool answered = false;
  bool found = false;
  uid_t owner = 0;
};
SocketLookup tcp_peer_uid_by_lookup(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local);

// The owners of the listeners on `port`, over IPv4 and IPv6 and every local address.
std::vector<uid_t> tcp_listener_uids(const std::filesystem::path& proc_root, std::uint16_t port);

// The parsed rows of one table, for tests of the text format.
struct TcpRow {
  std::string_view local_address;  // hex, as the kernel prints it
  std::uint16_t local_port = 0;
  std::string_view remote_address;
  std::uint16_t remote_port = 0;
  unsigned state = 0;  // 0x0A: listening
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<TcpRow> parse_tcp_row(std::string_view line);

// Every row of a socket table (tcp, tcp6, udp, udp6: their rows share the layout) until `f`
// returns false. False when the table cannot be read.
bool for_each_socket_row(const std::filesystem::path& table, const std::function<bool(const TcpRow&)>& f);

// An IPv4 address as the kernel prints it in the table: the 32-bit word in memory order.
std::string ipv4_table_text(const asio::ip::address_v4& address);

}  // namespace kestrune::desktop
