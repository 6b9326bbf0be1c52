/*
 * Builds raw DNS messages for the tests: byte-vector concatenation, uncompressed name encoding,
 * big-endian writers, headers, recursive queries and responses. make_response copies a query's
 * header and first question, rewrites its flags and counts, and appends each Answer owned by a
 * pointer to offset 12. Its output therefore decodes only when the question name starts there.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrune::nameshield::testing {

// a is taken by value and extended, so neither operand changes and chains such as kHeader + x + y
// work.
inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Uncompressed name encoding: "www.Example.com" -> 3www7Example3com0.
inline std::vector<std::uint8_t> encode_name(std::string_view dotted) {
  // An empty string yields only the root's zero byte. A trailing dot leaves an empty remainder
  // that ends the loop, so "a." and "a" both encode as 1 a 0.
  std::vector<std::uint8_t> out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes the six header fields big-endian in wire order, 12 bytes in all.
inline std::vector<std::uint8_t> header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                                        std::uint16_t ns = 0, std::uint16_t ar = 0) {
  std::vector<std::uint8_t> out;
  for (const auto v : {id, flags, qd, an, ns, ar}) put16(out, v);
  return out;
}

// A recursive query as a stub resolver sends it; `edns` adds an OPT record as dig does.
inline std::vector<std::uint8_t> make_query(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1,
                                            bool edns = false) {
  // Flags 0x0100 set only recursion desired.
  auto out = header(id, 0x0100, 1, 0, 0, edns ? 1 : 0);
  const auto n = encode_name(name);
  out.insert(out.end(), n.begin(), n.end());
  put16(out, qtype);
  put16(out, 1);
  // The OPT record's class field carries the 1232-byte payload size, and its TTL and data length
  // are zero.
  if (edns) {
    out.push_back(0);  // root name
    put16(out, 41);    // OPT
    put16(out, 1232);  // payload size
    put32(out, 0);
    put16(out, 0);
  }
  return out;
}

struct Answer {
  std::uint16_t type = 1;
  std::vector<std::uint8_t> rdata;
  std::uint32_t ttl = 300;
};

inline Answer a_record(std::array<std::uint8_t, 4> address, std::uint32_t ttl = 300) {
  return {1, {address.begin(), address.end()}, ttl};
}

inline Answer cname_record(std::string_view target, std::uint32_t ttl = 300) { return {5, encode_name(target), ttl}; }

// Offset after the first question of a message whose question name is uncompressed.
inline std::size_t question_end(std::span<const std::uint8_t> query) {
  // Follows plain labels only. A pointer or a name that runs off the end gives a wrong or
  // too-large offset, and make_response clamps the latter to the query size.
  std::size_t pos = 12;
  while (pos < query.size() && query[pos] != 0) pos += 1 + query[pos];
  return pos + 1 + 4;
}

// The answer to `query`: its header and question, then the records, each named by a pointer to
// the question.
inline std::vector<std::uint8_t> make_response(std::span<const std::uint8_t> query, const std::vector<Answer>& answers,
                                               std::uint8_t rcode = 0) {
  const std::size_t qend = std::min(question_end(query), query.size());
  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(qend));
  // Pads inputs shorter than a header to 12 bytes so the header stores below stay in bounds.
  out.resize(std::max<std::size_t>(out.size(), 12));
  // Rcode fills the low bits of 0x8180, the question count is forced to 1 and the authority and
  // additional counts to 0. Any OPT record in the query lies past qend and is not copied.
  base::store_be16(out.data() + 2, static_cast<std::uint16_t>(0x8180 | rcode));
  base::store_be16(out.data() + 4, 1);
  base::store_be16(out.data() + 6, static_cast<std::uint16_t>(answers.size()));
  base::store_be16(out.data() + 8, 0);
  base::store_be16(out.data() + 10, 0);
  for (const auto& a : answers) {
    // 0xC00C points at offset 12, the question name, and the class is always 1.
    put16(out, 0xC00C);
    put16(out, a.type);
    put16(out, 1);
    put32(out, a.ttl);
    put16(out, static_cast<std::uint16_t>(a.rdata.size()));
    out.insert(out.end(), a.rdata.begin(), a.rdata.end());
  }
  return out;
}

inline std::uint16_t id_of(std::span<const std::uint8_t> m) { return base::load_be16(m.data()); }

}  // namespace kestrune::nameshield::testing
