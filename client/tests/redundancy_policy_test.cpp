/*
 * Pins the redundancy policy's decisions. update takes the statistics of route A and route B with
 * the current time and returns the primary route and whether to duplicate packets or send parity.
 * A switch needs the other route to score better by a clear margin for an unbroken hold, but a
 * down primary is left at once when the other route is up. The mode sets the steady state, and
 * Adaptive also duplicates while the primary is unproven, for 3 s after a switch, for 10 s after a
 * lossy reading and on high jitter.
 */
#include "client/redundancy_policy.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include "base/log.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

// Fields in order: smoothed rtt, jitter, replies, loss in per mille, down.
RouteStatistics healthy(std::uint64_t rtt_us = 20000, std::uint64_t replies = 10) {
  return RouteStatistics{rtt_us, 500, replies, 0, false};
}
// A down route reports total loss, 1000 per mille.
RouteStatistics down() { return RouteStatistics{0, 0, 0, 1000, true}; }

using PolicyLog = kestrune::testing::LogCapture;

TEST(RedundancyPolicy, ScoresWeighJitterAndLoss) {
  // The score is in microseconds and grows with jitter and loss, so 40 ms with 1 ms jitter and 1 %
  // loss ranks as 94 ms.
  EXPECT_DOUBLE_EQ(RedundancyPolicy::score({40000, 1000, 5, 10, false}), 94000.0);
}

TEST(RedundancyPolicy, SwitchesOnlyAfterTheHoldAndWithAClearMargin) {
  struct Case {
    const char* name;
    RedundancyMode mode;
    RouteStatistics primary, other;
    std::chrono::milliseconds switch_after;  // 0: never within 10 s
  } cases[] = {
      {"94 vs 85 ms score, 3 s hold", RedundancyMode::Adaptive, {40000, 1000, 9, 10, false}, {85000, 0, 9, 0, false}, 3000ms},
      {"94 vs 85 ms score, Off holds 2 s", RedundancyMode::Off, {40000, 1000, 9, 10, false}, {85000, 0, 9, 0, false}, 2000ms},
      {"10 vs 6.5 ms: margin too small", RedundancyMode::Adaptive, {10000, 0, 9, 0, false}, {6500, 0, 9, 0, false}, 0ms},
      {"equal", RedundancyMode::Always, healthy(), healthy(), 0ms},
  };
  for (const auto& c : cases) {
    RedundancyPolicy p(c.mode);
    p.reset(RouteId::A);
    // Zero doubles as never, which works because no case may switch at the first reading, t = 0.
    std::chrono::milliseconds switched{0};
    // Readings come every 200 ms for 10 s, so a hold shows as the first multiple of 200 ms at or
    // after it.
    for (auto t = 0ms; t <= 10s; t += 200ms) {
      if (p.update(c.primary, c.other, t0 + t).primary == RouteId::B) {
        switched = t;
        break;
      }
    }
    EXPECT_EQ(switched, c.switch_after) << c.name;
  }
}

TEST(RedundancyPolicy, ABetterSpellThatEndsRestartsTheHold) {
  RedundancyPolicy p(RedundancyMode::Fec);
  p.reset(RouteId::A);
  const RouteStatistics slow{40000, 0, 9, 0, false}, fast{10000, 0, 9, 0, false};
  EXPECT_EQ(p.update(slow, fast, t0).primary, RouteId::A);
  EXPECT_EQ(p.update(slow, fast, t0 + 2s).primary, RouteId::A);
  // One reading without the advantage restarts the hold; counting again from 3 s, the 3 s hold
  // ends at 6 s.
  EXPECT_EQ(p.update(slow, slow, t0 + 2500ms).primary, RouteId::A);  // no longer better
  EXPECT_EQ(p.update(slow, fast, t0 + 3s).primary, RouteId::A);
  EXPECT_EQ(p.update(slow, fast, t0 + 5900ms).primary, RouteId::A);
  EXPECT_EQ(p.update(slow, fast, t0 + 6s).primary, RouteId::B);
}

TEST(RedundancyPolicy, DownRoutes) {
  PolicyLog log;
  RedundancyPolicy p(RedundancyMode::Off);
  p.reset(RouteId::A);
  auto d = p.update(down(), healthy(), t0);  // primary down, other up: at once
  EXPECT_EQ(d.primary, RouteId::B);
  // Off mode adds no duplication even at a forced switch.
  EXPECT_FALSE(d.duplicating);
  EXPECT_NE(log.text().find("Route A is down: switching to route B"), std::string::npos);

  for (auto mode : {RedundancyMode::Off, RedundancyMode::Fec, RedundancyMode::Adaptive, RedundancyMode::Always}) {
    RedundancyPolicy q(mode);
    q.reset(RouteId::B);
    d = q.update(down(), down(), t0);  // both down: no switch, duplicate in every mode
    EXPECT_EQ(d.primary, RouteId::B);
    EXPECT_TRUE(d.duplicating);
    EXPECT_FALSE(d.fec);
  }
}

TEST(RedundancyPolicy, ModesDecideDuplicationAndParity) {
  struct Case {
    RedundancyMode mode;
    bool duplicating, fec;
  } cases[] = {
      {RedundancyMode::Off, false, false},
      {RedundancyMode::Fec, false, true},
      {RedundancyMode::Always, true, false},
      {RedundancyMode::Adaptive, false, true},
  };
  for (const auto& c : cases) {
    RedundancyPolicy p(c.mode);
    p.reset(RouteId::A);
    // Both routes are healthy with ten replies, so Adaptive's primary is already proven and only
    // the mode's parity remains.
    const auto d = p.update(healthy(), healthy(), t0);
    EXPECT_EQ(d.duplicating, c.duplicating) << static_cast<int>(c.mode);
    EXPECT_EQ(d.fec, c.fec) << static_cast<int>(c.mode);
  }
}

TEST(RedundancyPolicy, AdaptiveDuplicatesUntilThePrimaryIsProven) {
  PolicyLog log;
  RedundancyPolicy p(RedundancyMode::Adaptive);
  EXPECT_TRUE(p.reset(RouteId::A).duplicating);
  EXPECT_TRUE(p.update(healthy(20000, 4), healthy(), t0).duplicating);  // four answered probes
  // Five answered probes prove the primary, ending duplication while parity stays on.
  const auto d = p.update(healthy(20000, 5), healthy(), t0 + 200ms);
  EXPECT_FALSE(d.duplicating);
  EXPECT_TRUE(d.fec);
  EXPECT_NE(log.text().find("Redundancy off: one route (primary route A: rtt 20.0 ms, jitter 0.5 ms, loss 0.0 %)"),
            std::string::npos)
      << log.text();

  // The other route down: nothing to duplicate onto while the primary is unproven.
  RedundancyPolicy q(RedundancyMode::Adaptive);
  q.reset(RouteId::A);
  EXPECT_FALSE(q.update(healthy(20000, 0), down(), t0).duplicating);
}

TEST(RedundancyPolicy, AdaptiveHoldsAfterASwitchAndAfterDegradation) {
  RedundancyPolicy p(RedundancyMode::Adaptive);
  p.reset(RouteId::A);
  // Route A is down and B up, so the switch to B happens at once and starts the 3 s hold.
  ASSERT_EQ(p.update(down(), healthy(), t0).primary, RouteId::B);
  // Route A comes back; duplication lasts for the 3 s switch hold.
  EXPECT_TRUE(p.update(healthy(), healthy(), t0 + 2800ms).duplicating);
  EXPECT_FALSE(p.update(healthy(), healthy(), t0 + 3s).duplicating);

  // A primary with 0.6 % loss re-arms the 10 s degradation window at every reading.
  const RouteStatistics lossy{20000, 500, 10, 6, false};
  // Route B is primary now, so the lossy reading in the second position belongs to the primary; 6
  // per mille is enough to re-arm.
  EXPECT_TRUE(p.update(healthy(), lossy, t0 + 4s).duplicating);
  // The window runs from the last lossy reading at 4 s, so it ends at 14 s.
  EXPECT_TRUE(p.update(healthy(), healthy(), t0 + 13900ms).duplicating);
  EXPECT_FALSE(p.update(healthy(), healthy(), t0 + 14s).duplicating);
  const RouteStatistics jittery{20000, 5001, 10, 0, false};
  // Jitter just above 5000 µs also turns duplication back on.
  EXPECT_TRUE(p.update(healthy(), jittery, t0 + 15s).duplicating);
}

}  // namespace
}  // namespace kestrune::client
