#include "base/udp_ports.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

namespace kestrune::base {

namespace fs = std::filesystem;

std::set<std::uint16_t> udp_ports_of_process(const fs::path& proc_pid) {
  // Socket inodes of the process's descriptors ("socket:[12345]").
  std::unordered_set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(proc_pid / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec).native();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with(']')) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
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
      for (auto& f : field) complete = complete && static_cast<bool>(fields >> f);
      if (!complete || !inodes.contains(field[9])) continue;
      const auto colon = field[1].rfind(':');
      if (colon == std::string::npos) continue;
      unsigned port = 0;
      const auto* first = field[1].data() + colon + 1;
      const auto* last = field[1].data() + field[1].size();
      auto [p, err] = std::from_chars(first, last, port, 16);
      if (err == std::errc{} && p == last && port > 0 && port <= 0xFFFF) ports.insert(static_cast<std::uint16_t>(port));
    }
  }
  return ports;
}

}  // namespace kestrune::base
