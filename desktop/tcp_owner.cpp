/*
 * Finds the user id that owns a TCP socket: either the peer's end of a connection to a local
 * endpoint, or each socket listening on a port. For a connection, the kernel is first asked for
 * that one socket over a sock_diag netlink request. When the root isn't /proc, or the kernel gives
 * no usable answer, the text table net/tcp under the root is read instead. Tables are loaded whole
 * by read_table and walked by for_each_row, which drops the header, parses each line with
 * parse_tcp_row and stops when the visitor returns false.
 */
#include "desktop/tcp_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kestrune::desktop {
namespace {

// The st value of a listening socket, compared with the state as parsed from hex.
constexpr unsigned kListen = 0x0A;

// Takes the next space-separated field off the front of line and leaves line at the space after
// it. An empty or all-space rest gives an empty field and empties line.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing characters or empty text give none, so "1F90x" is rejected instead of read as 0x1F90.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:1F90" into address text and port.
bool split_endpoint(std::string_view field, std::string_view& address, std::uint16_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const auto p = parse_number<std::uint16_t>(field.substr(colon + 1), 16);
  if (!p) return false;
  address = field.substr(0, colon);
  port = *p;
  return true;
}

// A table that can't be opened gives none, which for_each_row treats as no rows.
std::optional<std::string> read_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename F>
void for_each_row(const std::optional<std::string>& table, F f) {
  if (!table) return;
  std::string_view rest(*table);
  bool header = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The first line is the column header. Rows that don't parse are skipped, and a false from f
    // stops the walk.
    if (std::exchange(header, false)) continue;
    if (const auto row = parse_tcp_row(line)) {
      if (!f(*row)) return;
    }
  }
}

// Only A-F are folded, which is all hex text needs. The table and ipv4_table_text both print
// capitals.
bool iequal_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<TcpRow> parse_tcp_row(std::string_view line) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  TcpRow row;
  // Fields are sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode. Addresses,
  // ports and state are hex; uid and inode are decimal. The three fields after st and the one
  // after uid are skipped.
  if (next_field(line).empty()) return std::nullopt;
  if (!split_endpoint(next_field(line), row.local_address, row.local_port)) return std::nullopt;
  if (!split_endpoint(next_field(line), row.remote_address, row.remote_port)) return std::nullopt;
  const auto state = parse_number<unsigned>(next_field(line), 16);
  if (!state) return std::nullopt;
  row.state = *state;
  next_field(line);
  next_field(line);
  next_field(line);
  const auto uid = parse_number<uid_t>(next_field(line), 10);
  if (!uid) return std::nullopt;
  row.uid = *uid;
  next_field(line);
  const auto inode = parse_number<std::uint64_t>(next_field(line), 10);
  if (!inode) return std::nullopt;
  row.inode = *inode;
  return row;
}

// Returns whether the table could be read, which tells a readable table with no match apart from a
// missing one.
bool for_each_socket_row(const std::filesystem::path& table, const std::function<bool(const TcpRow&)>& f) {
  const auto text = read_table(table);
  for_each_row(text, f);
  return text.has_value();
}

std::string ipv4_table_text(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data(), sizeof word);
  return fmt::format("{:08X}", word);
}

SocketLookup tcp_peer_uid_by_lookup(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local) {
  // Non-IPv4 endpoints count as answered with no owner. A socket that can't be opened is
  // unanswered, which lets callers fall back to the table.
  if (!peer.address().is_v4() || !local.address().is_v4()) return {.answered = true};
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its four parts, not a dump
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All states are matched, so a connection that is closing is found too.
  message.request.idiag_states = ~0u;
  // The socket sought is the peer's own: its source is the peer endpoint and its destination is
  // the local one.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  const auto peer_bytes = peer.address().to_v4().to_bytes();
  const auto local_bytes = local.address().to_v4().to_bytes();
  std::memcpy(&message.request.id.idiag_src[0], peer_bytes.data(), peer_bytes.size());
  std::memcpy(&message.request.id.idiag_dst[0], local_bytes.data(), local_bytes.size());
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  SocketLookup answer;
  alignas(nlmsghdr) std::array<std::uint8_t, 1024> reply{};
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    const auto n = ::recv(fd, reply.data(), reply.size(), 0);
    nlmsghdr header{};
    if (n >= static_cast<ssize_t>(sizeof header)) {
      std::memcpy(&header, reply.data(), sizeof header);
      // Only the first message of the reply is read. A SOCK_DIAG_BY_FAMILY message carries the
      // socket's uid.
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          static_cast<std::size_t>(n) >= NLMSG_HDRLEN + sizeof(inet_diag_msg)) {
        inet_diag_msg found{};
        std::memcpy(&found, reply.data() + NLMSG_HDRLEN, sizeof found);
        answer = {.answered = true, .found = true, .owner = found.idiag_uid};
      } else if (header.nlmsg_type == NLMSG_ERROR && static_cast<std::size_t>(n) >= NLMSG_HDRLEN + sizeof(nlmsgerr)) {
        nlmsgerr error{};
        std::memcpy(&error, reply.data() + NLMSG_HDRLEN, sizeof error);
        // No such socket is an answer; any other refusal (no diagnostics module) is not.
        if (error.error == -ENOENT) answer = {.answered = true};
      }
    }
  }
  ::close(fd);
  return answer;
}

std::optional<uid_t> tcp_peer_uid(const std::filesystem::path& proc_root, const asio::ip::tcp::endpoint& peer,
                                  const asio::ip::tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  // The machine's own table is asked for the one socket: reading the whole table walks every
  // bucket of the kernel's connection hash, at each request the page makes.
  if (proc_root == "/proc") {
    if (const auto answer = tcp_peer_uid_by_lookup(peer, local); answer.answered) {
      return answer.found ? std::optional<uid_t>(answer.owner) : std::nullopt;
    }
  }
  const std::string peer_address = ipv4_table_text(peer.address().to_v4());
  const std::string local_address = ipv4_table_text(local.address().to_v4());
  std::optional<uid_t> owner;
  // Rows are written from the matching socket's own side, so its local fields hold the peer
  // endpoint. The first match wins.
  for_each_row(read_table(proc_root / "net" / "tcp"), [&](const TcpRow& row) {
    if (row.local_port != peer.port() || row.remote_port != local.port()) return true;
    if (!iequal_hex(row.local_address, peer_address) || !iequal_hex(row.remote_address, local_address)) return true;
    owner = row.uid;
    return false;
  });
  return owner;
}

std::vector<uid_t> tcp_listener_uids(const std::filesystem::path& proc_root, std::uint16_t port) {
  std::vector<uid_t> owners;
  // Listeners are collected from both IPv4 and IPv6. A uid listening in both tables appears twice,
  // and a missing table adds nothing.
  for (const char* table : {"tcp", "tcp6"}) {
    for_each_row(read_table(proc_root / "net" / table), [&](const TcpRow& row) {
      if (row.state == kListen && row.local_port == port) owners.push_back(row.uid);
      return true;
    });
  }
  return owners;
}

}  // namespace kestrune::desktop
