/*
 * Checks the DNS codec against hand-built messages. It covers how read_name decodes names, how
 * parse_query reads the header and first question, how parse_answers types record data, how
 * promote_address reorders A records, the NODATA and SERVFAIL builders, and set_id. Messages start
 * with kHeader or a helper header, so names under test sit at offset 12 and every expected offset
 * below is counted from there. Most tests are tables of cases walked in a loop, with the case's
 * text streamed into each failure.
 */
#include "nameshield/codec.h"

#include <gtest/gtest.h>

#include "nameshield/tests/dns_test_util.h"

namespace kestrune::nameshield {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 12 header bytes that say nothing; names under test start at offset 12.
const Bytes kHeader(12, 0);

// The too-short error carries the received byte count in its text, so packet_too_short(7) prints
// 7.
TEST(DnsError, DisplaysItsFixedTexts) {
  EXPECT_EQ(to_string(DnsError::packet_too_short(7)), "DNS packet too short: expected at least 12 bytes, got 7");
  EXPECT_EQ(to_string(DnsError::invalid_qname()), "Invalid QNAME encoding");
  EXPECT_EQ(to_string(DnsError::pointer_loop()), "QNAME pointer loop or out of bounds offset");
}

// Ten pointers in a row, each to the one before, ending at the name "a" at offset 12.
Bytes pointer_chain(int pointers) {
  // The name "a" fills offsets 12 to 14, so the first pointer lands at 15 and points at 12, and
  // each later pointer sits two bytes further on and points at the one before. With 10 pointers
  // the last one starts at 15 + 18 = 33, the offset the tests read from.
  Bytes m = kHeader + Bytes{1, 'a', 0};
  std::size_t previous = 12;
  for (int i = 0; i < pointers; ++i) {
    const std::size_t here = m.size();
    // A pointer is 0xC0 plus a 14-bit target split over two bytes. Every offset here is below 256,
    // so the first byte stays 0xC0 and the second holds the whole target.
    m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
    m.push_back(static_cast<std::uint8_t>(previous));
    previous = here;
  }
  m.push_back(0xEE);  // something after the last pointer, so its end offset is inside
  return m;
}

TEST(ReadName, DecodesNamesAndReportsWhereTheyEnd) {
  // foo fills 12..16, and BaR with its pointer fills 17..22. Reading at 17 therefore yields
  // "bar.foo" and ends at 23, just past the two pointer bytes and not at the end of foo.
  const Bytes compressed = kHeader + Bytes{3, 'f', 'o', 'o', 0} + Bytes{3, 'B', 'a', 'R', 0xC0, 12, 0xEE};
  // The length byte 64 has top bits 01, not the 11 of a pointer, so it is read as a 64-byte label
  // ending at 12 + 1 + 64 + 1 = 78.
  const Bytes long_label = kHeader + Bytes{64} + Bytes(64, 'X') + Bytes{0, 0xEE};
  struct Case {
    const char* what;
    Bytes message;
    std::size_t offset;
    std::string name;
    std::size_t end;
  } cases[] = {
      {"capitals become lower case", kHeader + encode_name("WWW.Example.COM") + Bytes{0xEE}, 12, "www.example.com", 29},
      {"root name", kHeader + Bytes{0, 0xEE}, 12, "", 13},
      {"pointer: end is after the pointer", compressed, 17, "bar.foo", 23},
      {"ten pointers are followed", pointer_chain(10), 12 + 3 + 18, "a", 12 + 3 + 20},
      {"length bytes 64 to 191 are plain lengths", long_label, 12, std::string(64, 'x'), 12 + 66},
      {"UTF-8 labels are kept, only ASCII is lowered", kHeader + Bytes{3, 0xC3, 0x84, 'Q', 0, 0xEE}, 12,
       "\xC3\x84q", 17},
  };
  for (const auto& c : cases) {
    auto r = read_name(c.message, c.offset);
    ASSERT_TRUE(r) << c.what << ": " << to_string(r.error());
    EXPECT_EQ(r->name, c.name) << c.what;
    EXPECT_EQ(r->end, c.end) << c.what;
  }
}

// Pointers that target themselves, lie past the message or point exactly at its end give
// pointer_loop. Running out of bytes inside a pointer, a label or before the zero gives
// invalid_qname, and so does invalid UTF-8. The eleven-pointer chain is read from its last pointer
// at 35, one hop more than the ten accepted above.
TEST(ReadName, RejectsMalformedNames) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t offset;
    DnsError error;
  } cases[] = {
      {"pointer to itself", kHeader + Bytes{0xC0, 12, 0}, 12, DnsError::pointer_loop()},
      {"eleven pointers", pointer_chain(11), 12 + 3 + 20, DnsError::pointer_loop()},
      {"pointer beyond the message", kHeader + Bytes{0xC0, 40, 0}, 12, DnsError::pointer_loop()},
      {"pointer to the first byte after the message", kHeader + Bytes{0xC0, 14}, 12, DnsError::pointer_loop()},
      {"pointer without its second byte", kHeader + Bytes{0xC0}, 12, DnsError::invalid_qname()},
      {"label longer than the message", kHeader + Bytes{5, 'a', 'b', 0}, 12, DnsError::invalid_qname()},
      {"label ending at the end without a zero", kHeader + Bytes{2, 'a', 'b'}, 12, DnsError::invalid_qname()},
      {"byte 0xFF in a label", kHeader + Bytes{2, 'a', 0xFF, 0}, 12, DnsError::invalid_qname()},
      {"overlong UTF-8", kHeader + Bytes{2, 0xC0, 0x80, 0}, 12, DnsError::invalid_qname()},
      {"UTF-16 surrogate", kHeader + Bytes{3, 0xED, 0xA0, 0x80, 0}, 12, DnsError::invalid_qname()},
      {"cut multi-byte sequence", kHeader + Bytes{1, 0xC3, 0}, 12, DnsError::invalid_qname()},
      {"offset at the end", kHeader, 12, DnsError::invalid_qname()},
      {"offset far beyond the end", kHeader, 4000, DnsError::invalid_qname()},
  };
  for (const auto& c : cases) {
    auto r = read_name(c.message, c.offset);
    // The streamed r->name is evaluated only when the assertion fails, that is when r holds a
    // name.
    ASSERT_FALSE(r) << c.what << " gave " << r->name;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// The name spans 12 to 28 and type plus class span 29 to 32, hence question_end 33. The second
// question is cut after its type, and parsing still succeeds.
TEST(ParseQuery, ReadsHeaderAndFirstQuestion) {
  auto m = header(0xBEEF, 0x0120, 2, 3, 4, 5) + encode_name("WWW.EXAMPLE.COM");
  put16(m, 28);
  put16(m, 1);
  m = m + encode_name("second.question") + Bytes{0, 1};  // only the first question is read
  auto q = parse_query(m);
  ASSERT_TRUE(q) << to_string(q.error());
  EXPECT_EQ(*q, (DnsQuery{.id = 0xBEEF, .flags = 0x0120, .qdcount = 2, .ancount = 3, .nscount = 4, .arcount = 5,
                          .name = "www.example.com", .qtype = 28, .qclass = 1, .question_end = 12 + 17 + 4}));
}

// A bare 12-byte header counts as too short. Dropping the final byte of a full query is reported
// the same way, with the shortened size rather than as a name error. The loop then tries every
// prefix from empty up.
TEST(ParseQuery, RejectsShortQueriesAndEveryTruncation) {
  EXPECT_EQ(parse_query(Bytes(12, 0)).error(), DnsError::packet_too_short(12));
  EXPECT_EQ(parse_query(Bytes(5, 0)).error(), DnsError::packet_too_short(5));
  const auto q = make_query(1, "example.com");
  auto cut_in_type = q;
  cut_in_type.resize(q.size() - 1);
  EXPECT_EQ(parse_query(cut_in_type).error(), DnsError::packet_too_short(cut_in_type.size()));
  for (std::size_t n = 0; n < q.size(); ++n) {
    EXPECT_FALSE(parse_query(std::span(q).first(n))) << n;
  }
}

// Six answers, each owned by a pointer to the question: a mixed-case CNAME target, a well-formed A
// and AAAA, a type-16 record, an A with five bytes and an AAAA with none.
Bytes sample_response() {
  const auto q = make_query(0x4242, "www.example.com");
  Answer other{16, text("\x05hello"), 50};
  Answer a_with_five_bytes{1, {1, 2, 3, 4, 5}, 60};
  Answer empty_aaaa{28, {}, 70};
  Answer aaaa{28, Bytes(16, 0), 80};
  aaaa.rdata[15] = 1;
  return make_response(q, {cname_record("Edge.Example.NET", 300), a_record({203, 0, 113, 7}, 30), aaaa, other,
                           a_with_five_bytes, empty_aaaa});
}

// Data is typed only when type and length agree, so the five-byte A, the empty AAAA and type 16
// become RecordOther with their raw bytes. The CNAME target comes back lower-cased.
TEST(ParseAnswers, BuildsRecordDataByTypeAndLength) {
  const auto m = sample_response();
  auto records = parse_answers(m);
  ASSERT_TRUE(records) << to_string(records.error());
  RecordAaaa loopback6;
  loopback6.address[15] = 1;
  const std::vector<DnsRecord> expected = {
      {"www.example.com", 5, 1, 300, RecordCname{"edge.example.net"}},
      {"www.example.com", 1, 1, 30, RecordA{{203, 0, 113, 7}}},
      {"www.example.com", 28, 1, 80, loopback6},
      {"www.example.com", 16, 1, 50, RecordOther{text("\x05hello")}},
      {"www.example.com", 1, 1, 60, RecordOther{{1, 2, 3, 4, 5}}},
      {"www.example.com", 28, 1, 70, RecordOther{}},
  };
  EXPECT_EQ(*records, expected);
}

// With an answer count of 0 the question, a pointer to itself, is never decoded, so the list is
// empty. An 11-byte input still fails the header length check.
TEST(ParseAnswers, ReadsNothingWhenThereAreNoAnswers) {
  auto m = header(1, 0x8183, 1, 0) + Bytes{0xC0, 0x0C, 0xFF};  // the question is garbage
  auto records = parse_answers(m);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(parse_answers(Bytes(11, 0)).error(), DnsError::packet_too_short(11));
}

TEST(ParseAnswers, RejectsEveryTruncation) {
  const auto m = sample_response();
  for (std::size_t n = 0; n < m.size(); ++n) {
    EXPECT_FALSE(parse_answers(std::span(m).first(n))) << n;
  }
}

// In cname_x_y, x carries TTL 10 and y carries TTL 20. Promoting y must give exactly cname_y_x, so
// only the four address bytes trade places. The loop mutates c.message in place.
TEST(PromoteAddress, SwapsTheChosenAddressIntoTheFirstARecord) {
  const std::array<std::uint8_t, 4> x = {198, 51, 100, 1};
  const std::array<std::uint8_t, 4> y = {198, 51, 100, 2};
  const std::array<std::uint8_t, 4> z = {198, 51, 100, 3};
  const auto q = make_query(7, "multi.example.com");
  const auto cname_x_y = make_response(q, {cname_record("edge.example.net"), a_record(x, 10), a_record(y, 20)});
  const auto cname_y_x = make_response(q, {cname_record("edge.example.net"), a_record(y, 10), a_record(x, 20)});
  const auto single = make_response(q, {a_record(x)});
  struct Case {
    const char* what;
    Bytes message;
    std::array<std::uint8_t, 4> address;
    Bytes expected;
  } cases[] = {
      // Only the addresses move: the TTLs stay where they were.
      {"second A promoted", cname_x_y, y, cname_y_x},
      {"first A already first", cname_x_y, x, cname_x_y},
      {"address not in the answer", cname_x_y, z, cname_x_y},
      {"single answer never changed", single, x, single},
  };
  for (auto& c : cases) {
    promote_address(c.message, c.address);
    EXPECT_EQ(c.message, c.expected) << c.what;
  }
  // A response that cannot be walked is left as it is, however it is cut.
  for (std::size_t n = 0; n < cname_x_y.size(); ++n) {
    Bytes cut(cname_x_y.begin(), cname_x_y.begin() + static_cast<std::ptrdiff_t>(n));
    const Bytes before = cut;
    promote_address(cut, y);
    EXPECT_EQ(cut, before) << n;
  }
}

// The query's EDNS OPT record (arcount 1) is dropped. Flags 0x8180 set the response,
// recursion-desired and recursion-available bits with rcode 0, and the answer, authority and
// additional counts are 0.
TEST(NodataReply, AnswersWithHeaderAndQuestionOnly) {
  const auto q = make_query(0xABCD, "www.example.com", 28, /*edns=*/true);
  const auto info = parse_query(q);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->arcount, 1);
  const auto reply = nodata_reply(q, *info);
  const auto question = encode_name("www.example.com") + Bytes{0, 28, 0, 1};
  EXPECT_EQ(reply, header(0xABCD, 0x8180, 1, 0, 0, 0) + question);
}

// 0x8182 is the NODATA reply's flags with rcode 2, SERVFAIL; the OPT record is again dropped.
TEST(ServfailReply, AnswersWithHeaderQuestionAndServerFailure) {
  const auto q = make_query(0x0102, "www.example.com", 1, /*edns=*/true);
  const auto info = parse_query(q);
  ASSERT_TRUE(info);
  const auto question = encode_name("www.example.com") + Bytes{0, 1, 0, 1};
  EXPECT_EQ(servfail_reply(q, *info), header(0x0102, 0x8182, 1, 0, 0, 0) + question);
}

// The high byte goes into byte 0, and a message shorter than two bytes is left untouched.
TEST(SetId, WritesTheIdBigEndian) {
  Bytes m = {0, 0, 9};
  set_id(m, 0x1234);
  EXPECT_EQ(m, (Bytes{0x12, 0x34, 9}));
  Bytes tiny = {7};
  set_id(tiny, 0x1234);
  EXPECT_EQ(tiny, Bytes{7});
}

}  // namespace
}  // namespace kestrune::nameshield
