/*
 * Builds a map from socket inode to local port and peer text out of the udp and udp6 tables under
 * a proc root. It then answers which UDP sockets a process holds by matching the inodes that
 * base::socket_inodes_of_process reports for a pid against that map. read keeps proc_root_, so
 * sockets_of looks up processes under the same root the tables came from.
 */
#include "desktop/udp_sockets.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/udp_ports.h"
#include "desktop/tcp_owner.h"

namespace kestrune::desktop {
namespace {

bool all_zero(std::string_view hex) { return hex.find_first_not_of('0') == std::string_view::npos; }

// The peer column as ss prints it for the row's family.
std::string peer_text(const TcpRow& row, bool v6) {
  // An all-zero address with port 0 marks an unconnected socket and is printed with a star port;
  // an IPv4 address that cannot be parsed gives *:*.
  if (!v6) {
    if (row.remote_port == 0 && all_zero(row.remote_address)) return "0.0.0.0:*";
    const auto address = ipv4_of_table_text(row.remote_address);
    return address ? fmt::format("{}:{}", *address, row.remote_port) : std::string("*:*");
  }
  if (row.remote_port == 0 && all_zero(row.remote_address)) return "[::]:*";
  // IPv6 peers keep the table's hex text, wrapped in brackets.
  return fmt::format("[{}]:{}", row.remote_address, row.remote_port);
}

}  // namespace

std::optional<std::string> ipv4_of_table_text(std::string_view hex) {
  std::uint32_t word = 0;
  if (hex.size() != 8) return std::nullopt;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), word, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  unsigned char bytes[4];
  // The bytes are taken in memory order, so on a little-endian host the word 0100007F gives
  // 127.0.0.1.
  std::memcpy(bytes, &word, sizeof bytes);
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<UdpSocketTable> UdpSocketTable::read(const std::filesystem::path& proc_root) {
  UdpSocketTable table;
  table.proc_root_ = proc_root;
  for (const bool v6 : {false, true}) {
    const bool readable = for_each_socket_row(proc_root / "net" / (v6 ? "udp6" : "udp"), [&](const TcpRow& row) {
      // Rows with inode 0 are not stored, and emplace keeps the first row seen for a repeated
      // inode.
      if (row.inode != 0) table.by_inode_.emplace(row.inode, GameSocket{row.local_port, peer_text(row, v6)});
      return true;
    });
    // Without IPv6 there is no udp6 table, and nothing is missing; without udp, everything is.
    if (!readable && !v6) return std::nullopt;
  }
  return table;
}

std::vector<GameSocket> UdpSocketTable::sockets_of(std::uint32_t pid) const {
  std::vector<GameSocket> out;
  for (const auto inode : base::socket_inodes_of_process(proc_root_ / std::to_string(pid))) {
    // Sockets with local port 0 are left out of the result.
    if (const auto it = by_inode_.find(inode); it != by_inode_.end() && it->second.local_port != 0) {
      out.push_back(it->second);
    }
  }
  return out;
}

}  // namespace kestrune::desktop
