/*
 * Builds the status screen from the daemon's STATUS reply plus what the kernel shows of the game
 * cgroup. read_steered_games reads the cgroup's process list, then collects the UDP ports of each
 * process under the process file system. render_status turns the reply fields and those lists into
 * fixed-width lines. Daemon strings pass through printable first, so control bytes reach the
 * terminal as "?" and widths stay bounded. Small helpers cap file reads, split text on whitespace
 * and parse numbers strictly.
 */
#include "cli/status.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/udp_ports.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

// Bounded, so that a table of a namespace with a million sockets cannot take the memory.
std::string read_bounded(const fs::path& path, std::size_t max_bytes) {
  // A file that cannot be opened, for example one already gone, reads as empty text rather than as
  // an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Sized to the cap up front, then cut back to the bytes actually read: a 300-byte file under a
  // 64 KiB cap returns 300 bytes, and a longer file is cut at the cap.
  std::string text(max_bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max_bytes));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Strict: "42" parses, but "42x", "", "-1" for an unsigned type, or a value past the type's
  // range all give nullopt.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }

// Splits on spaces, tabs and newlines and drops empty runs: "  12\n34 " gives {"12", "34"}, and an
// empty line gives no fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string number_or_dash(double value, std::string_view unit) {
  // Non-finite values print as a dash; finite ones keep one decimal, so 12.345 with "ms" gives
  // "12.3 ms".
  if (!std::isfinite(value)) return "–";
  return fmt::format("{:.1f} {}", value, unit);
}

template <typename T>
std::string joined(const std::vector<T>& values) {
  // An empty list prints "none"; {80, 443} prints "80, 443".
  if (values.empty()) return "none";
  return fmt::format("{}", fmt::join(values, ", "));
}

std::string route_line(char name, const std::string& address, double rtt, double jitter, double loss, bool down,
                       bool egress, bool primary) {
  std::string roles;
  if (egress) roles += "  egress";
  if (primary) roles += "  primary";
  // Fixed widths keep routes A and B aligned. The name is padded to 14, the address is cut to 21
  // bytes and padded to 22, and each measurement is right-aligned. Roles come after the up/down
  // word.
  return fmt::format("{:<14}{:<22} round trip {:>9}  jitter {:>9}  loss {:>7}  {}{}\n", fmt::format("Route {}", name),
                     printable(address, 21), number_or_dash(rtt, "ms"), number_or_dash(jitter, "ms"),
                     number_or_dash(loss, "%"), down ? "down" : "up", roles);
}

}  // namespace

SteeredGames read_steered_games(const fs::path& game_cgroup, const fs::path& proc) {
  SteeredGames games;
  const std::string procs = read_bounded(game_cgroup / "cgroup.procs", 64 * 1024);
  std::set<std::uint32_t> pids;
  for (const auto field : fields_of(procs)) {
    // The cap counts distinct pids, since the set absorbs duplicates; fields that are not numbers
    // are skipped without counting.
    if (pids.size() == kMaxSteeredPids) break;
    if (auto pid = parse_number<std::uint32_t>(field)) pids.insert(*pid);
  }
  // The sets give both lists in ascending order without repeats, so two processes sharing one port
  // list it once.
  games.pids.assign(pids.begin(), pids.end());
  std::set<std::uint16_t> ports;
  for (const auto pid : games.pids) {
    for (const auto port : base::udp_ports_of_process(proc / std::to_string(pid))) ports.insert(port);
  }
  games.ports.assign(ports.begin(), ports.end());
  return games;
}

std::string printable(std::string_view text, std::size_t max_chars) {
  std::string out;
  // The text is cut before bytes are replaced, so the limit counts bytes of the original. Bytes
  // 0x80 and above pass unchanged, so a UTF-8 character may be split at the cut; ESC and other
  // control bytes become "?".
  for (const char c : text.substr(0, max_chars)) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  return out;
}

std::string render_status(const control::IpcResponse& reply, const SteeredGames& games,
                          const fs::path& socket_path) {
  const auto on_off = [](bool on) { return on ? "on" : "off"; };
  std::string out;
  out += fmt::format("{:<14}reachable at {}, {}\n", "Daemon", printable(socket_path.string(), 256),
                     reply.is_root ? "running as root" : "not root: it cannot steer games");
  out += fmt::format("{:<14}{}\n", "DNS redirect", on_off(reply.dns_active));
  out += fmt::format("{:<14}{}\n", "Optimization", on_off(reply.optimization_active));
  if (const auto& s = reply.multipath_stats) {
    // Route A takes the egress and primary roles whenever the field is anything but "B", including
    // empty, and B only on an exact "B", so exactly one route carries each role.
    out += route_line('A', s->route_a, s->rtt_a_ms, s->jitter_a_ms, s->loss_a_pct, s->down_a, s->egress != "B",
                      s->primary != "B");
    out += route_line('B', s->route_b, s->rtt_b_ms, s->jitter_b_ms, s->loss_b_pct, s->down_b, s->egress == "B",
                      s->primary == "B");
    out += fmt::format("{:<14}{}\n", "Duplicating", s->duplicating ? "yes" : "no");
    out += fmt::format("{:<14}{}\n", "Parity", on_off(s->fec));
    out += fmt::format("{:<14}{}\n", "Direct",
                       s->direct_rtt_ms ? number_or_dash(*s->direct_rtt_ms, "ms") + " round trip without the tunnel"
                                        : std::string("not measured yet"));
  } else {
    // Without multipath statistics, the tunnel line depends only on optimization_active.
    out += fmt::format("{:<14}{}\n", "Tunnel", reply.optimization_active ? "starting" : "not running");
  }
  out += fmt::format("{:<14}{}\n", "Game pids", joined(games.pids));
  out += fmt::format("{:<14}{}\n", "Game ports", joined(games.ports));
  // The server line is left out entirely when the list is absent or empty, instead of showing
  // "none".
  if (reply.routed_ips && !reply.routed_ips->empty()) {
    std::vector<std::string> servers;
    for (const auto& ip : *reply.routed_ips) {
      // At most 16 addresses are listed, each cut to 15 bytes; with 20 addresses the 17th entry
      // reads "and 4 more".
      if (servers.size() == 16) {
        servers.push_back(fmt::format("and {} more", reply.routed_ips->size() - 16));
        break;
      }
      servers.push_back(printable(ip, 15));
    }
    out += fmt::format("{:<14}{}\n", "Game servers", joined(servers));
  }
  return out;
}

}  // namespace kestrune::cli
