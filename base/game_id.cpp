/*
 * Builds game ids by trimming ASCII white space and lower-casing text. ASCII bytes are mapped
 * directly, and well-formed two-byte UTF-8 sequences are decoded, passed through a lower-casing
 * table and re-encoded. Every other byte is copied unchanged, so invalid input never fails.
 */
#include "base/game_id.h"

#include <cstdint>

namespace kestrune::base {
namespace {

// Simple lower-case mapping of the letters of the Latin, Greek and Cyrillic blocks; other
// code points are kept.
char32_t lower_code_point(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0x80) return c;
  // Latin-1 capitals map by +32, except the multiplication sign, which sits in that range.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // In Latin Extended-A, capitals and small letters alternate, and which parity is the capital
  // changes between sub-ranges.
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    bool even_upper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Code point 0x138 has no capital form and is kept.
    if (even_upper && c % 2 == 0 && c != 0x138) return c + 1;
    if (odd_upper && c % 2 == 1) return c + 1;
    return c;
  }
  // Greek capitals map by +32, skipping the unassigned 0x3A2.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // These Cyrillic capitals sit 80 below their small letters, unlike the main alphabet, which is
  // 32 below.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The lowered code point can shrink to one byte: 0x130 becomes 'i'.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Only ASCII white space is trimmed.
std::string game_id_of_comm(std::string_view comm) {
  while (!comm.empty() && is_space(comm.front())) comm.remove_prefix(1);
  while (!comm.empty() && is_space(comm.back())) comm.remove_suffix(1);
  return lower_case(comm);
}

std::string lower_case(std::string_view comm) {
  std::string out;
  out.reserve(comm.size());
  std::size_t i = 0;
  while (i < comm.size()) {
    auto byte = static_cast<unsigned char>(comm[i]);
    if (byte < 0x80) {
      out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : static_cast<char>(byte);
      ++i;
      continue;
    }
    // Two- and three-byte sequences cover every letter the mapping changes; anything else,
    // valid or not, is copied byte for byte.
    if ((byte & 0xE0) == 0xC0 && i + 1 < comm.size() && (static_cast<unsigned char>(comm[i + 1]) & 0xC0) == 0x80) {
      // Bytes C3 84 decode to 0xC4, which lowers to 0xE4 and is written as C3 A4.
      char32_t c = (char32_t{byte & 0x1Fu} << 6) | (static_cast<unsigned char>(comm[i + 1]) & 0x3Fu);
      // Overlong two-byte forms decode below 0x80 and fall through to be copied raw.
      if (c >= 0x80) {
        append_utf8(out, lower_code_point(c));
        i += 2;
        continue;
      }
    }
    out += comm[i];
    ++i;
  }
  return out;
}

}  // namespace kestrune::base
