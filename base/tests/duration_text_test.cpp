/*
 * Checks both duration formatters against tables of inputs and expected text. format_duration
 * keeps at most one decimal in the chosen unit and trims trailing zeros. format_duration_exact
 * keeps every digit after the point. Both print negative durations as "0ns".
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

// 999'999'999ns rounds to 1000.0 within milliseconds and prints as "1000ms", not "1s": the unit
// follows the unrounded value.
TEST(DurationText, PicksTheUnitAndTrimsZeros) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {61200ms, "61.2s"}, {850ms, "850ms"}, {3s, "3s"},         {1500us, "1.5ms"}, {999us, "999µs"},
      {12ns, "12ns"},     {0ns, "0ns"},     {-5ms, "0ns"},      {1234567us, "1.2s"}, {999'999'999ns, "1000ms"}, {42'500us, "42.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(DurationText, ExactKeepsEveryDigitAfterThePoint) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {7250ms, "7.25s"}, {5000001us, "5.000001s"}, {6s, "6s"},   {61200ms, "61.2s"}, {1'000'000'001ns, "1.000000001s"},
      {1500us, "1.5ms"}, {999us, "999µs"},         {12ns, "12ns"}, {0ns, "0ns"},       {-5ms, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration_exact(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace kestrune::base
