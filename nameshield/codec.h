#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kestrune::nameshield {

// The forwarder never builds messages from scratch: it reads the question of a query and the
// answers of a response, and edits responses in place.

inline constexpr std::size_t kDnsHeaderLen = 12;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;

struct DnsError {
  enum class Kind : std::uint8_t {
    PacketTooShort,  // length = the message length
    InvalidQname,
    PointerLoop,
  };
  Kind kind;
  std::size_t length = 0;

  static DnsError packet_too_short(std::size_t len) { return {Kind::PacketTooShort, len}; }
  static DnsError invalid_qname() { return {Kind::InvalidQname}; }
  static DnsError pointer_loop() { return {Kind::PointerLoop}; }

  friend bool operator==(const DnsError&, const DnsError&) = default;
};
std::string to_string(const DnsError& e);

struct DnsQuery {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
  std::string name;  // lower case, labels joined with "."; the root is ""
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::size_t question_end = 0;  // first byte after the first question

  friend bool operator==(const DnsQuery&, const DnsQuery&) = default;
};

struct RecordA {
  std::array<std::uint8_t, 4> address{};
  friend bool operator==(const RecordA&, const RecordA&) = default;
};
struct RecordAaaa {
  std::array<std::uint8_t, 16> address{};
  friend bool operator==(const RecordAaaa&, const RecordAaaa&) = default;
};
struct RecordCname {
  std::string name;
  friend bool operator==(const RecordCname&, const RecordCname&) = default;
};
struct RecordOther {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RecordOther&, const RecordOther&) = default;
};
using RecordData = std::variant<RecordA, RecordAaaa, RecordCname, RecordOther>;

struct DnsRecord {
  std::string name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;  // the record's CLASS field
  std::uint32_t ttl = 0;
  RecordData data;

  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct NameRead {
  std::string name;
  std::size_t end = 0;  // first byte after the name as encoded at the start offset
};

tl::expected<NameRead, DnsError> read_name(std::span<const std::uint8_t> message, std::size_t offset);
tl::expected<DnsQuery, DnsError> parse_query(std::span<const std::uint8_t> message);
tl::expected<std::vector<DnsRecord>, DnsError> parse_answers(std::span<const std::uint8_t> message);

// Moves `address` into the first A record of a response by swapping RDATA; never fails and
// leaves the message untouched when it cannot be walked.
void promote_address(std::span<std::uint8_t> message, std::array<std::uint8_t, 4> address);

// The empty NOERROR answer to `query` (header and first question only).
std::vector<std::uint8_t> nodata_reply(std::span<const std::uint8_t> query, const DnsQuery& query_info);
// The same with response code SERVFAIL: "not now, ask again", for queries the forwarder sheds.
std::vector<std::uint8_t> servfail_reply(std::span<const std::uint8_t> query, const DnsQuery& query_info);

void set_id(std::span<std::uint8_t> message, std::uint16_t id) noexcept;

// Strict UTF-8 check (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace kestrune::nameshield

template <>
struct fmt::formatter<kestrune::nameshield::DnsError> : fmt::formatter<std::string_view> {
  auto format(const kestrune::nameshield::DnsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::nameshield::to_string(e), ctx);
  }
};
