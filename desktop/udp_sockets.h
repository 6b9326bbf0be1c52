#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/monitor.h"

// The UDP sockets of given processes, read from the kernel's own tables: the process's
// descriptors name socket inodes, and <proc>/net/udp{,6} gives each inode its local port and peer.
// Costs a few reads per pass, where running `ss -p` costs a process start and a walk over the
// descriptors of every process of the machine.
namespace kestrune::desktop {

class UdpSocketTable {
 public:
  // The tables as they are now; none when <proc>/net/udp cannot be read (then `ss` has to do).
  static std::optional<UdpSocketTable> read(const std::filesystem::path& proc_root);

  // The sockets that `pid` holds, in the form `ss -u -a -p -n` prints them: the local port, and
  // the peer as "address:port" for a connected IPv4 socket, "0.0.0.0:*" for an unconnected one.
  // IPv6 peers are given as "[...]" text, which no rule takes for a game server's address.
  std::vector<GameSocket> sockets_of(std::uint32_t pid) const;

 private:
  std::filesystem::path proc_root_;
  std::unordered_map<std::uint64_t, GameSocket> by_inode_;
};

// "0100007F" (the 32-bit word in memory order, as the tables print it) into "127.0.0.1".
std::optional<std::string> ipv4_of_table_text(std::string_view hex);

}  // namespace kestrune::desktop
