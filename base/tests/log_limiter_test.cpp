/*
 * Exercises LogLimiter, which lets a burst of lines through in each time window and counts the
 * rest. admit() is driven with explicit time points, so window edges can be placed exactly. warn()
 * and log() are checked through an ostream sink, including the count line printed ahead of the
 * next admitted line.
 */
#include "base/log_limiter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

TEST(LogLimiter, LetsABurstThroughPerWindowAndReportsWhatItHeldBack) {
  // A burst of 3 per 10 s window. At 10s a new window opens, and its first admitted line carries
  // the 2 refusals from 3s and 9s. At 60s the single refusal from 13s is still reported, however
  // long the gap.
  LogLimiter limiter("rejected handshakes", 3, 10s);
  const Clock::time_point t0{};
  struct Step {
    Clock::duration at;
    bool allowed;
    std::uint64_t suppressed_before;
  } steps[] = {
      {0s, true, 0}, {1s, true, 0}, {2s, true, 0},  // the burst
      {3s, false, 0}, {9s, false, 0},               // held back and counted
      {10s, true, 2},                               // a new window reports the two
      {11s, true, 0}, {12s, true, 0}, {13s, false, 0},
      {60s, true, 1},  // a long quiet spell still reports the held-back line
  };
  for (const auto& s : steps) {
    const auto a = limiter.admit(t0 + s.at);
    EXPECT_EQ(a.allowed, s.allowed) << "at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
    EXPECT_EQ(a.suppressed_before, s.suppressed_before)
        << "at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
  }
}

TEST(LogLimiter, WritesTheLinesItLetsThroughAndIgnoresDisabledLevels) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  sink->set_pattern("%l %v");
  spdlog::logger logger("limiter_test", sink);
  // At info, the debug calls below fall under the logger's threshold.
  logger.set_level(spdlog::level::info);

  LogLimiter limiter("bad packets", 2, 1h);
  for (int i = 0; i < 5; ++i) limiter.warn(logger, "Rejected packet {}", i);
  EXPECT_EQ(text.str(), "warning Rejected packet 0\nwarning Rejected packet 1\n");

  // A level the logger does not write neither prints nor uses up the burst.
  LogLimiter quiet("duplicates", 1, 1h);
  // Debug is below the logger's info level, so these three calls leave the burst of one unused.
  // The warn after them is written and brings no "suppressed" line.
  for (int i = 0; i < 3; ++i) quiet.log(logger, spdlog::level::debug, "Duplicate {}", i);
  quiet.warn(logger, "Stale {}", 7);
  EXPECT_NE(text.str().find("warning Stale 7\n"), std::string::npos);
  EXPECT_EQ(text.str().find("suppressed"), std::string::npos);
}

TEST(LogLimiter, TheCountLineNamesTheKindBeforeTheNextLine) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  sink->set_pattern("%v");
  spdlog::logger logger("limiter_test", sink);
  // This test uses the real clock: a 50 ms window and a 60 ms sleep. The last warn therefore lands
  // in a fresh window, and the count of the two held-back lines is written just before it.
  LogLimiter limiter("rejected handshakes", 1, 50ms);
  limiter.warn(logger, "first");
  limiter.warn(logger, "held back");
  limiter.warn(logger, "held back");
  std::this_thread::sleep_for(60ms);
  limiter.warn(logger, "after the window");
  EXPECT_EQ(text.str(), "first\n2 similar lines suppressed (rejected handshakes)\nafter the window\n");
}

}  // namespace
}  // namespace kestrune::base
