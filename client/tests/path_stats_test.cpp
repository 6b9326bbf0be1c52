/*
 * Pins the probe statistics. ProbeWindow stores sent probes by sequence number along with their
 * replies, and route_statistics turns the window into loss in per mille, smoothed round trip,
 * jitter, reply count and a down flag at a given time. Loss counts only probes that are answered
 * or older than 1 s, and stays 0 until eight such probes exist. The down flag depends on the
 * silence since the last reply, with a shorter limit while loss is under 50 per mille.
 */
#include "client/path_stats.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;

// Starting 1000 s after the clock's zero lets tests place probes before t0, as t0 - 10s, without
// going before that zero.
const Instant t0 = Instant{} + 1000s;

TEST(RouteStatistics, LossNeedsEightDecidedRecords) {
  struct Case {
    int answered, lost, young;
    std::uint32_t loss;
  } cases[] = {
      {6, 1, 0, 0},    // seven decided: too few to judge
      {7, 1, 0, 125},  // eight decided, one lost: 12.5 %
      {7, 1, 5, 125},  // unanswered records younger than 1 s are not counted
      {0, 0, 9, 0},    // all younger than 1 s: loss 0
      {19, 1, 0, 50},  // 5.0 %
  };
  for (const auto& c : cases) {
    // The constructor's time serves as the last reply time until a real reply arrives, as the
    // future window below shows.
    ProbeWindow w(t0);
    std::uint64_t seq = 0;
    for (int i = 0; i < c.lost; ++i) w.add_probe(++seq, t0);
    for (int i = 0; i < c.answered; ++i) {
      w.add_probe(++seq, t0);
      record_probe_reply(w, seq, t0 + 2s);
    }
    // Sent at t0 + 2s, these are only 0.5 s old at the evaluation time and so not yet counted as
    // lost.
    for (int i = 0; i < c.young; ++i) w.add_probe(++seq, t0 + 2s);
    // Example: seven answered and one lost give 1 of 8, so 125 per mille.
    EXPECT_EQ(route_statistics(w, t0 + 2500ms).loss, c.loss) << c.answered << "/" << c.lost << "/" << c.young;
  }
}

TEST(RouteStatistics, SilenceLimitsDependOnLoss) {
  // 4.9 % loss: down after 0.8 s of silence; 5.0 %: only after 2.5 s.
  auto window_with_loss = [](int lost, int answered) {
    auto w = std::make_unique<ProbeWindow>(t0);
    std::uint64_t seq = 0;
    // Sent 10 s earlier and never answered, these count as lost.
    for (int i = 0; i < lost; ++i) w->add_probe(++seq, t0 - 10s);
    for (int i = 0; i < answered; ++i) {
      w->add_probe(++seq, t0 - 1s);
      record_probe_reply(*w, seq, t0);  // the last reply is at t0
    }
    return w;
  };
  struct Case {
    int lost, answered;
    std::chrono::milliseconds silence;
    bool down;
  } cases[] = {
      {1, 40, 900ms, true},  {1, 40, 800ms, false},  // 24 ‰ ... below 50
      {2, 39, 900ms, true},                          // 48 ‰
      {2, 38, 900ms, false}, {2, 38, 2500ms, false}, {2, 38, 2600ms, true},  // 50 ‰ = 5.0 %
  };
  // Loss is whole per mille rounded down: 1 of 41 is 24, 2 of 41 is 48, 2 of 40 is exactly 50.
  for (const auto& c : cases) {
    auto w = window_with_loss(c.lost, c.answered);
    const auto s = route_statistics(*w, t0 + c.silence);
    EXPECT_EQ(s.down, c.down) << c.lost << " lost of " << c.lost + c.answered << ", loss " << s.loss << ", silence "
                              << c.silence.count();
  }
  ProbeWindow future(t0 + 10s);  // last reply after now: never down
  EXPECT_FALSE(route_statistics(future, t0).down);
}

TEST(RouteStatistics, SmoothsRoundTripAndJitter) {
  ProbeWindow w(t0);
  w.add_probe(1, t0);
  w.add_probe(2, t0 + 200ms);
  w.add_probe(3, t0 + 400ms);
  record_probe_reply(w, 1, t0 + 40ms);
  auto s = route_statistics(w, t0 + 40ms);
  EXPECT_EQ(s.smoothed_rtt_us, 40000u);  // the first sample is taken as it is
  EXPECT_EQ(s.jitter_us, 0u);
  EXPECT_EQ(s.replies, 1u);
  record_probe_reply(w, 2, t0 + 200ms + 48ms);
  s = route_statistics(w, t0 + 300ms);
  EXPECT_EQ(s.smoothed_rtt_us, 41000u);  // 40000 + (48000 - 40000) / 8
  EXPECT_EQ(s.jitter_us, 1000u);         // |48000 - 40000| / 8
  record_probe_reply(w, 2, t0 + 290ms);  // duplicated answer: no change
  record_probe_reply(w, 99, t0 + 290ms); // unknown probe: no change
  EXPECT_EQ(route_statistics(w, t0 + 300ms).replies, 2u);
}

TEST(RouteStatistics, LateAnswerTurnsALossIntoAReply) {
  ProbeWindow w(t0);
  std::uint64_t seq = 0;
  for (int i = 0; i < 7; ++i) {
    w.add_probe(++seq, t0);
    record_probe_reply(w, seq, t0 + 10ms);
  }
  w.add_probe(++seq, t0);
  // The unanswered eighth probe is 1.1 s old, so it counts: 1 of 8 is 125 per mille.
  EXPECT_EQ(route_statistics(w, t0 + 1100ms).loss, 125u);
  record_probe_reply(w, seq, t0 + 1200ms);
  EXPECT_EQ(route_statistics(w, t0 + 1200ms).loss, 0u);
}

TEST(ProbeWindow, KeepsTheLastFiftyAndResets) {
  ProbeWindow w(t0);
  for (std::uint64_t s = 1; s <= 60; ++s) w.add_probe(s, t0);
  // With sixty probes only sequences 11 to 60 remain, so this reply matches nothing.
  record_probe_reply(w, 5, t0 + 1ms);  // dropped already
  EXPECT_EQ(route_statistics(w, t0 + 2s).replies, 0u);
  // All fifty kept probes are unanswered and older than 1 s, giving 1000.
  EXPECT_EQ(route_statistics(w, t0 + 2s).loss, 1000u);
  // Reset clears probes and smoothing and takes the given time as a fresh start, so the route is
  // not down.
  w.reset(t0 + 2s);
  const auto s = route_statistics(w, t0 + 2s);
  EXPECT_EQ(s.loss, 0u);
  EXPECT_FALSE(s.down);
  EXPECT_EQ(s.smoothed_rtt_us, 0u);
}

}  // namespace
}  // namespace kestrune::client
