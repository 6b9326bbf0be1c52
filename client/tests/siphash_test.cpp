/*
 * Checks the two SipHash entry points. siphash24 must match known outputs for messages of several
 * lengths. siphash13 must give the same result twice, differ from siphash24 on the same input, and
 * change when one bit of the message flips.
 */
#include "client/siphash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kestrune::client {
namespace {

TEST(SipHash, PublishedSipHash24Vectors) {
  // Key 00 01 .. 0f, messages 00 01 .. (len-1): outputs from the SipHash paper's reference list.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  struct Case {
    std::size_t len;
    std::uint64_t out;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {7, 0xab0200f58b01d137ull},
      {8, 0x93f5f5799a932462ull}, {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull},
  };
  // The lengths run from an empty message to messages on either side of SipHash's 8-byte block
  // boundary (7, 8, 15) and one of several blocks (63).
  for (const auto& c : cases) {
    std::vector<std::uint8_t> msg(c.len);
    std::iota(msg.begin(), msg.end(), 0);
    EXPECT_EQ(siphash24(k0, k1, msg), c.out) << c.len;
  }
}

TEST(SipHash, OneThreeVariantIsStableAndDiffers) {
  std::vector<std::uint8_t> msg = {0, 0, 3, 0xE9, 198, 18, 0, 2, 0x69, 0x87};
  const auto a = siphash13(0, 0, msg);
  EXPECT_EQ(a, siphash13(0, 0, msg));
  EXPECT_NE(a, siphash24(0, 0, msg));
  // The last of the 10 bytes lies in the final partial block, so this checks that the tail bytes
  // reach the digest.
  msg.back() ^= 1;
  EXPECT_NE(a, siphash13(0, 0, msg));
}

}  // namespace
}  // namespace kestrune::client
