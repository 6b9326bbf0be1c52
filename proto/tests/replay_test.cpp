/*
 * Tests ReplayWindow::check, which sorts each sequence number into Fresh, Duplicate or Stale using
 * the highest number seen, a 2048-wide record of recent numbers, and an optional timestamp bound.
 * Step lists run against a new window, so each scenario starts uninitialised. A random-traffic
 * test compares the window with a plain set model of the same rules, including the restart that
 * lets a small number after a large one begin a new window. The last tests check the timestamp
 * bounds and that rejected numbers leave the window unchanged.
 */
#include "proto/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace kestrune::proto {
namespace {

using V = ReplayVerdict;

struct Step {
  std::uint64_t seq;
  V verdict;
};

// Both timestamps are zero, which turns the time check off (see TimeStampTolerance), so only the
// sequence rules apply.
void run(const char* name, std::vector<Step> steps) {
  ReplayWindow w;
  for (const auto& s : steps) {
    EXPECT_EQ(w.check(s.seq, 0, 0), s.verdict) << name << ": seq " << s.seq;
  }
}

TEST(ReplayWindow, SequenceCases) {
  run("duplicate", {{10, V::Fresh}, {11, V::Fresh}, {11, V::Duplicate}, {10, V::Duplicate}, {9, V::Fresh}});
  // 2953 is 2047 below 5000 and still inside the window; 2952 is 2048 below and stale.
  run("window edge", {{5000, V::Fresh}, {2953, V::Fresh}, {2952, V::Stale}, {2953, V::Duplicate}});
  // A restart needs a new number of at most 100 while the highest is at least 5000; after 50
  // restarts the window, 9999 counts as a forward jump.
  run("restart", {{10000, V::Fresh}, {50, V::Fresh}, {50, V::Duplicate}, {49, V::Fresh}, {9999, V::Fresh}});
  run("no restart above 100", {{10000, V::Fresh}, {101, V::Stale}, {100, V::Fresh}});
  run("no restart below 5000", {{3000, V::Fresh}, {50, V::Stale}});
  run("restart at exactly 5000", {{5000, V::Fresh}, {100, V::Fresh}});
  // The jump to 3000 leaves 1 outside the window, so it is stale, while 2999 has never been seen.
  run("jump clears", {{1, V::Fresh}, {3000, V::Fresh}, {1, V::Stale}, {2999, V::Fresh}, {2999, V::Duplicate}});
  run("jump of 2047 keeps the old one",
      {{1, V::Fresh}, {2048, V::Fresh}, {1, V::Duplicate}, {2, V::Fresh}, {4096, V::Fresh}, {2048, V::Stale}});
  // 165 moves the window 65 past 100, and 229 moves it 64 more; 100, now 129 behind, is still
  // remembered.
  run("shift across words", {{100, V::Fresh}, {165, V::Fresh}, {100, V::Duplicate}, {101, V::Fresh}, {164, V::Fresh},
                             {229, V::Fresh}, {100, V::Duplicate}, {165, V::Duplicate}, {166, V::Fresh}});
  run("seq zero first", {{0, V::Fresh}, {0, V::Duplicate}, {1, V::Fresh}});
  // The window works at the top of the 64-bit range.
  run("top of the range", {{UINT64_MAX - 1, V::Fresh}, {UINT64_MAX, V::Fresh}, {UINT64_MAX - 1, V::Duplicate}});
}

TEST(ReplayWindow, AcceptsEveryNumberOnceInAnyOrderWithinTheWindow) {
  ReplayWindow w;
  // Interleave a forward run with a backward one so every bit position is set and read.
  for (std::uint64_t s = 3000; s < 5048; s += 2) ASSERT_EQ(w.check(s, 0, 0), V::Fresh) << s;
  for (std::uint64_t s = 5047; s > 3000; s -= 2) ASSERT_EQ(w.check(s, 0, 0), V::Fresh) << s;
  for (std::uint64_t s = 3001; s < 5048; ++s) ASSERT_EQ(w.check(s, 0, 0), V::Duplicate) << s;
  EXPECT_EQ(w.check(3000, 0, 0), V::Duplicate);  // 2047 behind the highest: the last bit kept
  EXPECT_EQ(w.check(2999, 0, 0), V::Stale);
}

// The window against a plain model of its rules: the set of accepted numbers.
TEST(ReplayWindow, MatchesASetModelOnRandomTraffic) {
  // The fixed seed makes any failure reproducible.
  std::mt19937_64 rng(11);
  ReplayWindow w;
  std::set<std::uint64_t> accepted;
  std::uint64_t highest = 0;
  bool init = false;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t s;
    switch (rng() % 8) {
      case 0: s = highest + 1 + rng() % 4000; break;              // jump ahead, sometimes past the window
      case 1: s = highest >= 2100 ? highest - 2040 - rng() % 20 : rng() % 100; break;  // around the edge
      case 2: s = rng() % 120; break;                              // restarts
      default: s = highest + 3 - rng() % 64; break;                // mild reordering and duplicates
    }
    V expected;
    if (!init) {
      expected = V::Fresh;
    } else if (s <= highest) {
      if (highest - s < 2048) {
        expected = accepted.count(s) ? V::Duplicate : V::Fresh;
      } else {
        // Outside the window only a restart can accept, and a restart forgets everything accepted
        // before it.
        expected = (s <= 100 && highest >= 5000) ? V::Fresh : V::Stale;
        if (expected == V::Fresh) accepted.clear();
      }
    } else {
      expected = V::Fresh;
    }
    ASSERT_EQ(w.check(s, 0, 0), expected) << "step " << i << " seq " << s << " highest " << highest;
    if (expected == V::Fresh) {
      // The highest moves on a forward jump or a restart, never for a fresh number inside the
      // window.
      if (!init || s > highest || (highest - s >= 2048)) highest = s;
      init = true;
      accepted.insert(s);
    }
  }
}

TEST(ReplayWindow, TimeStampTolerance) {
  // Accepted timestamps run from 5,000,000 below now to 2,000,000 above it, both ends inclusive; a
  // timestamp of zero or a now of zero skips the check.
  constexpr std::uint64_t now = 1'700'000'000'000'000;
  struct Case {
    std::uint64_t t, n;
    V verdict;
  } cases[] = {
      {now + 2'500'000, now, V::Stale},  {now + 2'000'001, now, V::Stale}, {now + 2'000'000, now, V::Fresh},
      {now + 1'500'000, now, V::Fresh},  {now - 5'500'000, now, V::Stale}, {now - 5'000'001, now, V::Stale},
      {now - 5'000'000, now, V::Fresh},  {0, now, V::Fresh},               {now + 9'000'000, 0, V::Fresh},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    EXPECT_EQ(w.check(1, c.t, c.n), c.verdict) << "t=" << c.t << " n=" << c.n;
  }
}

TEST(ReplayWindow, RejectedVerdictsLeaveTheWindowUnchanged) {
  ReplayWindow w;
  // A timestamp of 10,000,000 against now 1 is beyond the 2,000,000 bound ahead.
  EXPECT_EQ(w.check(1, 10'000'000, 1), V::Stale);  // a stale first packet does not initialise
  EXPECT_FALSE(w.initialized());
  ASSERT_EQ(w.check(5000, 0, 0), V::Fresh);
  // A time rejection on a forward jump leaves the highest at 5000.
  EXPECT_EQ(w.check(6000, 20'000'000, 1'000'000), V::Stale);
  EXPECT_EQ(w.highest(), 5000u);
  EXPECT_EQ(w.check(5000, 0, 0), V::Duplicate);
  // 1000 is 4000 behind and above 100, so it is not a restart.
  EXPECT_EQ(w.check(1000, 0, 0), V::Stale);
  EXPECT_EQ(w.highest(), 5000u);
  EXPECT_EQ(w.check(4999, 0, 0), V::Fresh);
}

}  // namespace
}  // namespace kestrune::proto
