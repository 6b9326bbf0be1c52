/*
 * Finds relay data through DNS TXT records without the system resolver. build_txt_query makes a
 * raw query, lookup_txt sends it to each resolver in order over its own connected UDP socket,
 * keeps only datagrams that answers_query matches to that query, and parse_txt_answer pulls out
 * the first TXT character-string as lossy UTF-8. The record text is then cut by record_field,
 * strip_repeated_prefix and split_list into nodes, key and games values. resolve_nodes turns the
 * nodes value into socket addresses through asio's resolver, dropping duplicates and keeping
 * first-seen order.
 */
#include "client/discovery.h"

#include <algorithm>
#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/asio_address.h"
#include "base/bytes.h"
#include "base/cloexec.h"
#include "base/log.h"
#include "base/random.h"

namespace kestrune::client {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::discovery");
  return l;
}

// The DNS resource record type for TXT.
constexpr std::uint16_t kTypeTxt = 16;

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal bad subpart.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
  // The UTF-8 encoding of U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Lead bytes C2–DF start two-byte sequences, E0–EF three-byte and F0–F4 four-byte ones; C0,
    // C1, F5–FF and stray 80–BF bytes take the else branch and become one replacement each. lo and
    // hi narrow only the first continuation byte: E0 needs A0–BF and F0 needs 90–BF (no overlong
    // forms), ED needs 80–9F (no surrogates) and F4 needs 80–8F (nothing past U+10FFFF).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // k stops at the first out-of-range byte or at the end of input. E2 82 41: 82 passes, 41 fails
    // at k=2, so one replacement covers E2 82, i moves 2, and 41 is then copied as 'A'.
    std::size_t k = 1;
    for (; k <= need && i + k < in.size(); ++k) {
      const std::uint8_t b = in[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    if (k == need + 1) {
      out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

// Past a name: labels up to and including the zero byte, or a two-byte compression pointer.
// May return a position beyond the end; callers check before reading.
std::size_t skip_name(std::span<const std::uint8_t> m, std::size_t pos) {
  while (pos < m.size()) {
    const std::uint8_t len = m[pos];
    if (len == 0) return pos + 1;
    // A length byte of 192 or more begins a two-byte compression pointer, which always ends a
    // name.
    if (len >= 192) return pos + 2;
    pos += std::size_t{len} + 1;
  }
  return pos;
}

// The same six characters as isspace in the C locale, without depending on the locale or on
// whether char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The order matters: lookup_txt tries these one after another.
std::vector<SocketAddress> default_txt_resolvers() {
  return {
      SocketAddress::v4({1, 1, 1, 1}, 53),
      SocketAddress::v4({8, 8, 8, 8}, 53),
      SocketAddress::v4({9, 9, 9, 9}, 53),
      SocketAddress::v4({156, 154, 132, 200}, 53),
      SocketAddress::v4({156, 154, 133, 200}, 53),
  };
}

// Header: the id big-endian, flags 0x0100 (recursion desired), one question and zero other counts.
// Each dot-separated part becomes a length byte and its bytes, so "a.bc" encodes as 01 'a' 02 'b'
// 'c' 00, followed by type 16 (TXT) and class 1.
std::vector<std::uint8_t> build_txt_query(std::string_view name, std::uint16_t id) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0x00, 0x01,
                                 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(part.size()));
    q.insert(q.end(), part.begin(), part.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0x00, 0x10, 0x00, 0x01});
  return q;
}

bool answers_query(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) {
  // The answer repeats the question, so it cannot be shorter than the query, and the query needs
  // its 12-byte header.
  if (answer.size() < query.size() || query.size() < 12) return false;
  if (base::load_be16(answer.data()) != base::load_be16(query.data())) return false;
  // The question count at offset 4 must be exactly one.
  if (base::load_be16(answer.data() + 4) != 1) return false;
  // Our queries hold exactly one uncompressed question after the header; the answer repeats it.
  // Only ASCII letters may differ in case (some resolvers randomise it).
  const auto lower = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; };
  // Everything after the header is compared, so the name, type and class must all match.
  for (std::size_t i = 12; i < query.size(); ++i) {
    if (lower(answer[i]) != lower(query[i])) return false;
  }
  return true;
}

// Skips the header, then the question's name plus its 4 type and class bytes; each answer is a
// name, 10 fixed bytes (type, class, TTL, data length) and its data. Records of other types, such
// as a CNAME before the TXT, are stepped over by their data length, and only the first
// character-string of the first TXT record is returned.
tl::expected<std::string, std::string> parse_txt_answer(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return tl::unexpected(std::string("Response too short"));
  const std::uint16_t answers = base::load_be16(m.data() + 6);
  // The answer count sits at offset 6.
  if (answers == 0) return tl::unexpected(std::string("No TXT answer returned"));

  std::size_t pos = skip_name(m, 12) + 4;
  for (std::uint16_t i = 0; i < answers; ++i) {
    pos = skip_name(m, pos);
    // A record cut short ends the scan, which then reports that no TXT data was found.
    if (pos >= m.size() || m.size() - pos < 10) break;
    const std::uint16_t type = base::load_be16(m.data() + pos);
    const std::size_t data_len = base::load_be16(m.data() + pos + 8);
    const std::size_t data = pos + 10;
    if (data + data_len > m.size()) break;
    // The character-string must lie inside its own record: bytes beyond it belong to the next.
    if (type == kTypeTxt && data_len >= 1 && std::size_t{m[data]} + 1 <= data_len) {
      // A zero-length string is still a success, giving empty text.
      return utf8_lossy(m.subspan(data + 1, m[data]));
    }
    pos = data + data_len;
  }
  return tl::unexpected(std::string("TXT data not found in response"));
}

// Resolvers are tried strictly in turn: the first parsed TXT text ends the lookup, and any failure
// moves on to the next resolver while remembering its reason.
asio::awaitable<tl::expected<std::string, std::string>> lookup_txt(std::string name, TxtLookupOptions options) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;

  std::string last_error = "No resolvers responded";
  for (const auto& resolver : options.resolvers) {
    asio::ip::udp::socket socket(ex);
    asio::error_code ec;
    ec = base::open_cloexec(socket, asio::ip::udp::v4());
    // Binding to port 0 gives an ephemeral port per resolver, and connecting makes the kernel drop
    // datagrams from any other source.
    if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (!ec) socket.connect(base::to_endpoint(resolver), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    // A fresh unpredictable id per query: this record carries the relays' key, so an off-path
    // forger must guess the id (and the socket's port) instead of replaying a constant.
    std::array<std::uint8_t, 2> id{};
    base::random_bytes(id, "Failed to get system randomness for DNS query id");
    const auto query = build_txt_query(name, base::load_be16(id.data()));
    socket.send(asio::buffer(query), 0, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }

    std::array<std::uint8_t, 1500> answer{};
    asio::steady_timer timer(ex, options.timeout);
    // Datagrams that do not answer this very query are dropped and the wait goes on, so a forged
    // reply cannot get in. One too short to hold a header still ends this resolver's turn with
    // its own error, as before; it cannot carry data.
    std::optional<tl::expected<std::string, std::string>> text;
    while (!text) {
      // The receive races the timer; index 1 means the timer won. The timer is not reset per
      // datagram, so dropped replies never stretch one resolver's turn past the timeout.
      auto outcome = co_await (socket.async_receive(asio::buffer(answer), use_tuple) || timer.async_wait(use_tuple));
      if (outcome.index() == 1) {
        text = tl::unexpected(std::string("Timeout"));
        break;
      }
      const auto [recv_ec, n] = std::get<0>(outcome);
      if (recv_ec) {
        text = tl::unexpected(recv_ec.message());
        break;
      }
      const std::span<const std::uint8_t> received(answer.data(), n);
      // Fewer than 12 bytes reach parse_txt_answer only to yield "Response too short"; a datagram
      // that fails answers_query leaves text empty and the loop waits again.
      if (n < 12 || answers_query(received, query)) text = parse_txt_answer(received);
    }
    // A parse error counts as this resolver's failure, not the whole lookup's.
    if (*text) co_return *text;
    last_error = text->error();
  }
  // Only the last resolver's reason is reported.
  co_return tl::unexpected(fmt::format("Failed to resolve dynamic discovery DNS record for {}: {}", name, last_error));
}

std::string_view trim_space(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Fields are not trimmed: in "nodes=a:1; key=x" the second field is " key=x", so looking for
// "key=" finds nothing.
std::optional<std::string_view> record_field(std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(';', start);
    const auto field = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The field is returned with its prefix still on it.
    if (field.starts_with(prefix)) return field;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string_view strip_repeated_prefix(std::string_view value, std::string_view prefix) {
  // Without this guard the loop below would never end, since every string starts with the empty
  // prefix.
  if (prefix.empty()) return value;
  while (value.starts_with(prefix)) value.remove_prefix(prefix.size());
  return value;
}

// " a , ,b" gives {"a", "b"}; empty input gives an empty list.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const auto end = value.find(',', start);
    const auto item = trim_space(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) return items;
    start = end + 1;
  }
}

std::optional<std::string> nodes_of_record(std::string_view text) {
  const auto field = record_field(text, "nodes=");
  if (!field) return std::nullopt;
  // "nodes=nodes=h:1" yields "h:1"; the value is not trimmed here, as split_list trims each item
  // later.
  return std::string(strip_repeated_prefix(*field, "nodes="));
}

std::optional<std::string> key_text_of_record(std::string_view text) {
  const auto field = record_field(text, "key=");
  if (!field) return std::nullopt;
  return std::string(trim_space(strip_repeated_prefix(*field, "key=")));
}

std::optional<std::vector<std::string>> games_of_record(std::string_view text) {
  const auto field = record_field(text, "games=");
  if (!field) return std::nullopt;
  // Unlike the other two fields, only one "games=" is removed.
  return split_list(field->substr(6));
}

asio::awaitable<std::vector<SocketAddress>> resolve_nodes(std::string nodes_value) {
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  std::vector<SocketAddress> out;
  for (const auto& item : split_list(nodes_value)) {
    // "host:port", "a.b.c.d:port" or "[v6]:port": the port follows the last colon.
    const auto colon = item.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : item.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : item.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // At most five digits and no more than 65535, so stoul can neither throw nor overflow here.
    const bool port_ok = !port.empty() && port.size() <= 5 &&
                         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                         std::stoul(port) <= 65535;
    if (colon == std::string::npos || host.empty() || !port_ok) {
      log()->warn("Failed to resolve relay endpoint {}: {}", item, "invalid socket address");
      continue;
    }
    // numeric_service keeps the port from being looked up as a service name.
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service, use_tuple);
    if (ec) {
      log()->warn("Failed to resolve relay endpoint {}: {}", item, ec.message());
      continue;
    }
    for (const auto& entry : results) {
      const auto addr = base::from_endpoint(entry.endpoint());
      // A linear search keeps first-seen order; a host with both IPv4 and IPv6 addresses adds each
      // one.
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
  }
  co_return out;
}

}  // namespace kestrune::client
