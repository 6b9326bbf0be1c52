/*
 * Reads DNS messages without building new ones. One name walker follows labels and compression
 * pointers, lower-cases ASCII and rejects labels that are not strict UTF-8, and both the question
 * parser and the answer parser are built on it. Answers are found by first skipping QDCOUNT
 * questions, then reading each record's fixed ten-byte tail and its RDATA. promote_address repeats
 * that walk without decoding and swaps A-record RDATA in place. The reply builders copy a query's
 * header and first question, then rewrite flags and counts; no state is kept between calls.
 */
#include "nameshield/codec.h"

#include <algorithm>
#include <optional>

#include "base/bytes.h"

namespace kestrune::nameshield {

using base::load_be16;
using base::load_be32;
using base::store_be16;

// Only PacketTooShort carries a length; the return after the switch covers a Kind value outside
// the three enumerators.
std::string to_string(const DnsError& e) {
  switch (e.kind) {
    case DnsError::Kind::PacketTooShort:
      return fmt::format("DNS packet too short: expected at least 12 bytes, got {}", e.length);
    case DnsError::Kind::InvalidQname:
      return "Invalid QNAME encoding";
    case DnsError::Kind::PointerLoop:
      return "QNAME pointer loop or out of bounds offset";
  }
  return "DNS error";
}

// The lead byte decides each sequence: 0xC2–0xDF starts two bytes, 0xE0–0xEF three and 0xF0–0xF4
// four, while 0x80–0xC1 and 0xF5–0xFF fail at once. Only the second byte has a range that depends
// on the lead; later bytes need just the 10xxxxxx pattern. Example: E0 9F 80 fails because after
// E0 the second byte must be at least 0xA0.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the span fails here, before any continuation byte is read.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Caps how many compression pointers one name may follow, which also ends pointer cycles: a
// pointer to itself fails on its eleventh jump.
constexpr int kMaxPointers = 10;

// Walks a name; appends the text to `out` when given. Returns the end offset.
tl::expected<std::size_t, DnsError> walk_name(std::span<const std::uint8_t> msg, std::size_t offset,
                                              std::string* out) {
  const std::size_t size = msg.size();
  std::size_t pos = offset;
  // Set at the first pointer: the name's encoded end is two bytes after that pointer, not where
  // the followed labels finish.
  std::optional<std::size_t> end_after_pointer;
  int pointers = 0;
  bool first_label = true;
  for (;;) {
    if (pos >= size) return tl::unexpected(DnsError::invalid_qname());
    const std::uint8_t len = msg[pos];
    // A zero length byte ends the name. The returned end lies after the first pointer when one was
    // followed, else after this terminator.
    if (len == 0) return end_after_pointer ? *end_after_pointer : pos + 1;
    // A length byte of 0xC0 or more is a pointer whose 14-bit target is its low six bits joined
    // with the next byte; for example C0 0C points at offset 12, the first question name.
    if (len >= 0xC0) {
      if (pos + 1 >= size) return tl::unexpected(DnsError::invalid_qname());
      const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | msg[pos + 1];
      if (pointers >= kMaxPointers || target >= size) return tl::unexpected(DnsError::pointer_loop());
      if (!end_after_pointer) end_after_pointer = pos + 2;
      ++pointers;
      pos = target;
      continue;
    }
    const std::size_t start = pos + 1;
    // Written as len > size - start so the check cannot overflow; start is at most size because
    // pos < size.
    if (len > size - start) return tl::unexpected(DnsError::invalid_qname());
    const auto label = msg.subspan(start, len);
    if (!is_valid_utf8(label)) return tl::unexpected(DnsError::invalid_qname());
    if (out != nullptr) {
      if (!first_label) out->push_back('.');
      for (const std::uint8_t c : label) {
        // Only ASCII A–Z are folded, so bytes above 0x7F pass through unchanged.
        out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      }
    }
    first_label = false;
    pos = start + len;
    // A label ending exactly at the message end leaves no room for a terminator, so the name is
    // rejected instead of read past the end.
    if (pos == size) return tl::unexpected(DnsError::invalid_qname());
  }
}

// Offset after QDCOUNT questions, or nothing when they do not fit.
tl::expected<std::size_t, DnsError> skip_questions(std::span<const std::uint8_t> msg, std::uint16_t qdcount) {
  // Each question is a name plus four bytes of QTYPE and QCLASS; a short tail is reported as
  // PacketTooShort with the whole message length.
  std::size_t pos = kDnsHeaderLen;
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    auto end = walk_name(msg, pos, nullptr);
    if (!end) return tl::unexpected(end.error());
    if (msg.size() - *end < 4) return tl::unexpected(DnsError::packet_too_short(msg.size()));
    pos = *end + 4;
  }
  return pos;
}

}  // namespace

tl::expected<NameRead, DnsError> read_name(std::span<const std::uint8_t> message, std::size_t offset) {
  NameRead r;
  auto end = walk_name(message, offset, &r.name);
  if (!end) return tl::unexpected(end.error());
  r.end = *end;
  return r;
}

tl::expected<DnsQuery, DnsError> parse_query(std::span<const std::uint8_t> message) {
  const std::size_t size = message.size();
  // QDCOUNT zero is rejected with the same error as a short header, since there is no question to
  // read.
  if (size < kDnsHeaderLen || load_be16(message.data() + 4) == 0) {
    return tl::unexpected(DnsError::packet_too_short(size));
  }
  const std::uint8_t* h = message.data();
  DnsQuery q;
  q.id = load_be16(h);
  q.flags = load_be16(h + 2);
  q.qdcount = load_be16(h + 4);
  q.ancount = load_be16(h + 6);
  q.nscount = load_be16(h + 8);
  q.arcount = load_be16(h + 10);
  // Only the first question is read, whatever QDCOUNT says.
  auto end = walk_name(message, kDnsHeaderLen, &q.name);
  if (!end) return tl::unexpected(end.error());
  if (size - *end < 4) return tl::unexpected(DnsError::packet_too_short(size));
  q.qtype = load_be16(h + *end);
  q.qclass = load_be16(h + *end + 2);
  q.question_end = *end + 4;
  return q;
}

tl::expected<std::vector<DnsRecord>, DnsError> parse_answers(std::span<const std::uint8_t> message) {
  const std::size_t size = message.size();
  if (size < kDnsHeaderLen) return tl::unexpected(DnsError::packet_too_short(size));
  const std::uint8_t* h = message.data();
  const std::uint16_t ancount = load_be16(h + 6);
  std::vector<DnsRecord> records;
  // With no answers the questions are never walked, so a malformed question section still yields
  // an empty list.
  if (ancount == 0) return records;
  auto pos = skip_questions(message, load_be16(h + 4));
  if (!pos) return tl::unexpected(pos.error());
  // Every record takes at least 11 bytes, so a lying ANCOUNT cannot make this reserve large.
  records.reserve(std::min<std::size_t>(ancount, size / 11 + 1));
  std::size_t at = *pos;
  for (std::uint16_t i = 0; i < ancount; ++i) {
    DnsRecord rec;
    auto end = walk_name(message, at, &rec.name);
    if (!end) return tl::unexpected(end.error());
    // The ten fixed bytes after the owner name hold TYPE, CLASS, a 32-bit TTL and RDLENGTH.
    if (size - *end < 10) return tl::unexpected(DnsError::packet_too_short(size));
    const std::uint8_t* f = h + *end;
    rec.rtype = load_be16(f);
    rec.rclass = load_be16(f + 2);
    rec.ttl = load_be32(f + 4);
    const std::size_t rdlength = load_be16(f + 8);
    const std::size_t rdata = *end + 10;
    if (size - rdata < rdlength) return tl::unexpected(DnsError::packet_too_short(size));
    // A and AAAA are decoded only at their exact RDATA sizes; an A record with RDLENGTH 5, say, is
    // kept raw as RecordOther.
    if (rec.rtype == kTypeA && rdlength == 4) {
      RecordA a;
      std::copy_n(h + rdata, 4, a.address.begin());
      rec.data = a;
    } else if (rec.rtype == kTypeAaaa && rdlength == 16) {
      RecordAaaa a;
      std::copy_n(h + rdata, 16, a.address.begin());
      rec.data = a;
    } else if (rec.rtype == kTypeCname) {
      // The CNAME target is read against the whole message so its compression pointers resolve.
      // Its end offset is not used, because the next record starts after RDLENGTH.
      auto target = read_name(message, rdata);
      if (!target) return tl::unexpected(target.error());
      rec.data = RecordCname{std::move(target->name)};
    } else {
      rec.data = RecordOther{std::vector<std::uint8_t>(h + rdata, h + rdata + rdlength)};
    }
    records.push_back(std::move(rec));
    at = rdata + rdlength;
  }
  return records;
}

// Walks the answers like parse_answers, but without decoding. It notes the RDATA offset of the
// first 4-byte A record and of the last one equal to `address`. With fewer than two answers, or if
// any record fails to walk, the message is left as it is.
void promote_address(std::span<std::uint8_t> message, std::array<std::uint8_t, 4> address) {
  const std::size_t size = message.size();
  if (size < kDnsHeaderLen) return;
  std::uint8_t* h = message.data();
  const std::uint16_t ancount = load_be16(h + 6);
  if (ancount < 2) return;
  auto pos = skip_questions(message, load_be16(h + 4));
  if (!pos) return;
  std::optional<std::size_t> first_a;
  std::optional<std::size_t> match;
  std::size_t at = *pos;
  for (std::uint16_t i = 0; i < ancount; ++i) {
    auto end = walk_name(message, at, nullptr);
    if (!end || size - *end < 10) return;
    const std::uint16_t rtype = load_be16(h + *end);
    const std::size_t rdlength = load_be16(h + *end + 8);
    const std::size_t rdata = *end + 10;
    if (size - rdata < rdlength) return;
    if (rtype == kTypeA && rdlength == 4) {
      if (!first_a) first_a = rdata;
      if (std::equal(address.begin(), address.end(), h + rdata)) match = rdata;
    }
    at = rdata + rdlength;
  }
  if (match && first_a && *match != *first_a) {
    std::swap_ranges(h + *first_a, h + *first_a + 4, h + *match);
  }
}

namespace {

// Header and first question of `query`, answered with `flags` and no records.
std::vector<std::uint8_t> empty_reply(std::span<const std::uint8_t> query, const DnsQuery& query_info,
                                      std::uint16_t flags) {
  // n is the header plus the first question; the min stops the copy at the query's length, and
  // anything shorter than a header gives an empty reply.
  const std::size_t n = std::min(query_info.question_end, query.size());
  if (n < kDnsHeaderLen) return {};
  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(n));
  store_be16(out.data() + 2, flags);
  // QDCOUNT becomes 1 because only the first question was copied; the other counts become zero,
  // since no records after the question are copied.
  store_be16(out.data() + 4, 1);
  store_be16(out.data() + 6, 0);
  store_be16(out.data() + 8, 0);
  store_be16(out.data() + 10, 0);
  return out;
}

}  // namespace

std::vector<std::uint8_t> nodata_reply(std::span<const std::uint8_t> query, const DnsQuery& query_info) {
  // 0x8180 sets the response bit, RD and RA, with RCODE 0; the query's own flags are replaced, not
  // merged.
  return empty_reply(query, query_info, 0x8180);
}

std::vector<std::uint8_t> servfail_reply(std::span<const std::uint8_t> query, const DnsQuery& query_info) {
  // The same flags with RCODE 2, SERVFAIL.
  return empty_reply(query, query_info, 0x8182);
}

// Messages shorter than two bytes are left unchanged.
void set_id(std::span<std::uint8_t> message, std::uint16_t id) noexcept {
  if (message.size() >= 2) store_be16(message.data(), id);
}

}  // namespace kestrune::nameshield
