#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kestrune::client {

// SipHash-c-d with a 128-bit key (k0, k1), over a byte string. The tunnel uses SipHash-1-3 with
// zero keys only to derive stable secondary-session ids; SipHash-2-4 is here for its published
// test vectors, which check the shared code.
template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) noexcept {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0;
  std::uint64_t v3 = 0x7465646279746573ull ^ k1;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto load_le64 = [](const std::uint8_t* p) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
  };
  const std::size_t full = in.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t m = load_le64(in.data() + i);
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(in.size() & 0xFF) << 56;
  for (std::size_t i = full; i < in.size(); ++i) last |= static_cast<std::uint64_t>(in[i]) << (8 * (i - full));
  v3 ^= last;
  for (int r = 0; r < C; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < D; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace kestrune::client

namespace kestrune::client {

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) noexcept {
  return siphash<1, 3>(k0, k1, in);
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) noexcept {
  return siphash<2, 4>(k0, k1, in);
}

}  // namespace kestrune::client
