/*
 * Big-endian load and store helpers for wire integers, built from byte shifts so they work at any
 * alignment and give the same result on any host byte order. The 64-bit forms are two 32-bit
 * halves with the high half first, and as_bytes views a string's own memory as bytes without
 * copying.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::base {

// Wire integers are big-endian; these never assume alignment of the buffer.

constexpr std::uint16_t load_be16(const std::uint8_t* p) noexcept {
  // Each byte is promoted to int before the shift, so the high byte is not lost: {0x12, 0x34}
  // gives 0x1234.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  // Widening to uint32 before shifting keeps a first byte of 0x80 or more from being shifted into
  // an int's sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
constexpr std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
constexpr void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
constexpr void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
constexpr void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// The span points into the string's storage and is valid only while that storage lives.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kestrune::base
