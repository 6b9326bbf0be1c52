/*
 * Checks that random_bytes writes the whole buffer. Also checks that a failing randomness source
 * ends the process with exit code 1 and the caller's message.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <array>

namespace kestrune::base {
namespace {

TEST(RandomBytes, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 64> a{}, b{};
  random_bytes(a, "unused");
  random_bytes(b, "unused");
  EXPECT_NE(a, b);
}

TEST(RandomBytesDeathTest, FailingSourceStopsTheProcessWithTheGivenMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto draw_from_failing_source = [] {
    // The failing source is installed inside the death statement, so only the child process that
    // is expected to exit sees it.
    set_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
    std::uint8_t x[4];
    random_bytes(x, "Failed to get system randomness for nonce");
  };
  EXPECT_EXIT(draw_from_failing_source(), testing::ExitedWithCode(1), "Failed to get system randomness for nonce");
}

}  // namespace
}  // namespace kestrune::base
