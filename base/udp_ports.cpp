/*
 * Finds the UDP ports a process has bound by joining two /proc views. One is the socket inodes
 * named by the links in its fd directory. The other is the inode column of the net/udp and
 * net/udp6 tables under the same process directory. Only table rows whose inode belongs to the
 * process contribute their local port. Unreadable directories, files or lines are skipped, so the
 * result may just be smaller or empty.
 */
#include "base/udp_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <optional>
#include <string_view>

namespace kestrune::base {

namespace fs = std::filesystem;

namespace {

// Accepts only a non-empty run of decimal digits that fits in 64 bits. Trailing characters or
// overflow give nullopt.
std::optional<std::uint64_t> parse_inode(std::string_view digits) {
  std::uint64_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return inode;
}

}  // namespace

std::set<std::uint64_t> socket_inodes_of_process(const fs::path& proc_pid) {
  std::set<std::uint64_t> inodes;
  const int dir_fd = ::open((proc_pid / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return inodes;
  // On success fdopendir takes over dir_fd, and closedir closes it later. On failure it is still
  // ours to close.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return inodes;
  }
  constexpr std::string_view kPrefix = "socket:[";
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const auto n = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
    // A link of 64 bytes or more may have been cut short, so it is skipped. A socket link with a
    // 64-bit inode needs at most 29 bytes.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    // For "socket:[12345]" the text between the prefix and the final bracket, "12345", is parsed.
    if (const auto inode = parse_inode(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1))) {
      inodes.insert(*inode);
    }
  }
  ::closedir(dir);
  return inodes;
}

std::set<std::uint16_t> udp_ports_of_process(const fs::path& proc_pid) {
  const auto inodes = socket_inodes_of_process(proc_pid);
  std::set<std::uint16_t> ports;
  for (const char* table : {"net/udp", "net/udp6"}) {
    std::ifstream in(proc_pid / table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string field[10];
      bool complete = true;
      // Reads the first ten whitespace-separated fields. A shorter line leaves complete false and
      // is skipped. Field 9 is the inode, and field 1 the local address as hex address:port.
      for (auto& f : field) complete = complete && static_cast<bool>(fields >> f);
      const auto inode = complete ? parse_inode(field[9]) : std::nullopt;
      if (!inode || !inodes.contains(*inode)) continue;
      // The port follows the last colon. For example, "0100007F:0035" gives hex 35, which is port
      // 53. IPv6 rows have no other colon.
      const auto colon = field[1].rfind(':');
      if (colon == std::string::npos) continue;
      unsigned port = 0;
      const auto* first = field[1].data() + colon + 1;
      const auto* last = field[1].data() + field[1].size();
      auto [p, err] = std::from_chars(first, last, port, 16);
      // Port 0 and any non-hex tail are left out.
      if (err == std::errc{} && p == last && port > 0 && port <= 0xFFFF) ports.insert(static_cast<std::uint16_t>(port));
    }
  }
  return ports;
}

}  // namespace kestrune::base
