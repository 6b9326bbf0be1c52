/*
 * Tests the X25519 functions against published vectors: single multiplications, a 1000-round
 * iteration and a key exchange. It also checks clamping and the output for a low-order point, and
 * compares x25519_public with libsodium's base-point multiplication on random and edge-case
 * secrets.
 */
#include "proto/x25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "proto/tests/test_util.h"

namespace kestrune::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// Copies up to 32 parsed bytes; a shorter string leaves the remaining bytes zero.
std::array<std::uint8_t, 32> key(std::string_view hex) {
  std::array<std::uint8_t, 32> k{};
  const auto v = from_hex(hex);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(x25519(key(c.scalar), key(c.u))), c.out);
}

TEST(X25519, Rfc7748IteratedVector) {
  // k = u = 9; each round k, u = X25519(k, u), k.
  auto k = key("0900000000000000000000000000000000000000000000000000000000000000");
  // k and u start equal.
  auto u = k;
  for (int i = 1; i <= 1000; ++i) {
    const auto next = x25519(k, u);
    // Order matters: u takes the old k before k takes the result.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellmanVector) {
  const auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(x25519(alice, x25519_public(bob))), shared);
  EXPECT_EQ(to_hex(x25519(bob, x25519_public(alice))), shared);
}

TEST(X25519, ClampsTheSecret) {
  std::array<std::uint8_t, 32> s;
  s.fill(0xFF);
  const auto c = x25519_clamp(s);
  // From all ones, the low three bits of byte 0 are cleared, and in byte 31 bit 7 is cleared while
  // bit 6 stays set.
  EXPECT_EQ(c[0], 0xF8);
  EXPECT_EQ(c[31], 0x7F);
  s.fill(0x00);
  // From all zeros, bit 6 of byte 31 is set.
  EXPECT_EQ(x25519_clamp(s)[31], 0x40);
  // Clamping is applied on use, so unclamped and clamped secrets agree.
  std::array<std::uint8_t, 32> raw;
  raw.fill(0xA7);
  EXPECT_EQ(x25519_public(raw), x25519_public(x25519_clamp(raw)));
}

TEST(X25519, LowOrderPointGivesZeroOutput) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(0x11);
  const std::array<std::uint8_t, 32> zero_point{};
  EXPECT_EQ(x25519(secret, zero_point), X25519Key{});
}

// Public keys come from the Edwards base-point table; they must be the ladder's, bit for bit.
TEST(X25519, PublicKeysMatchTheMontgomeryLadderOnRandomSecrets) {
  // libsodium has to be initialised before randombytes_buf is called.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 2000; ++i) {
    X25519Key secret;
    randombytes_buf(secret.data(), secret.size());
    // Edge scalars first: all bits clear or set before clamping.
    if (i == 0) secret.fill(0x00);
    if (i == 1) secret.fill(0xFF);
    const X25519Key clamped = x25519_clamp(secret);
    X25519Key ladder{};
    // libsodium gets the clamped scalar while x25519_public gets the raw one, so this also
    // confirms that x25519_public clamps its input.
    ASSERT_EQ(crypto_scalarmult_curve25519_base(ladder.data(), clamped.data()), 0);
    ASSERT_EQ(to_hex(x25519_public(secret)), to_hex(ladder)) << "secret " << to_hex(secret);
  }
}

}  // namespace
}  // namespace kestrune::proto
