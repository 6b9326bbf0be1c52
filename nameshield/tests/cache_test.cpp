/*
 * Tests DnsCache by storing responses at one fixed time point with a TTL, then checking size() and
 * find(). They cover eviction of the oldest entry when full, staying within capacity under many
 * distinct names, concurrent stores of distinct keys from four threads, and keys that differ only
 * by type or class.
 */
#include "nameshield/cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune::nameshield {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Each i gives a distinct name with type 1 and class 1, so these keys differ by name alone.
CacheKey key(int i) { return {"name" + std::to_string(i) + ".example", 1, 1}; }

TEST(DnsCache, DropsTheOldestEntryWhenFull) {
  DnsCache cache(3);
  const auto t = Clock::now();
  for (int i = 0; i < 3; ++i) cache.store(key(i), {std::uint8_t(i)}, t, seconds(60));
  // Replacing an entry does not make room: it makes that entry the newest.
  cache.store(key(0), {9}, t, seconds(60));
  // Since key(0) was just replaced, key(1) is now the oldest, so this fourth key evicts it.
  cache.store(key(3), {3}, t, seconds(60));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(key(1)), nullptr);
  ASSERT_NE(cache.find(key(0)), nullptr);
  EXPECT_EQ(cache.find(key(0))->response, std::vector<std::uint8_t>{9});
  EXPECT_NE(cache.find(key(2)), nullptr);
  EXPECT_NE(cache.find(key(3)), nullptr);
}

TEST(DnsCache, StaysWithinItsBoundUnderManyNames) {
  DnsCache cache(10'000);
  EXPECT_LE(cache.capacity(), 10'000u);
  const auto t = Clock::now();
  for (int i = 0; i < 20'000; ++i) cache.store(key(i), {1}, t, seconds(60));
  EXPECT_LE(cache.size(), 10'000u);
  // The lower bound only asks that eviction keep most of the capacity in use, not exactly 10'000
  // entries.
  EXPECT_GT(cache.size(), 9'000u);
  // The most recent names are all still there.
  for (int i = 19'900; i < 20'000; ++i) EXPECT_NE(cache.find(key(i)), nullptr) << i;
  EXPECT_EQ(cache.find(key(0)), nullptr);
}

TEST(DnsCache, KeepsConcurrentStoresOfDifferentKeys) {
  DnsCache cache(100'000);
  const auto t = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) cache.store(key(w * 1000 + i), {std::uint8_t(w)}, t, seconds(60));
    });
  }
  for (auto& w : writers) w.join();
  // Four writers store 500 keys each, 2000 in all, far below the capacity of 100'000, so none may
  // be evicted and any lost store shows in the size.
  EXPECT_EQ(cache.size(), 2000u);
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 500; ++i) ASSERT_NE(cache.find(key(w * 1000 + i)), nullptr) << w << " " << i;
  }
}

TEST(DnsCache, KeysDifferByTypeAndClass) {
  DnsCache cache;
  const auto t = Clock::now();
  cache.store({"a.example", 1, 1}, {1}, t, seconds(5));
  EXPECT_EQ(cache.find({"a.example", 16, 1}), nullptr);
  EXPECT_EQ(cache.find({"a.example", 1, 3}), nullptr);
  ASSERT_NE(cache.find({"a.example", 1, 1}), nullptr);
  EXPECT_EQ(cache.find({"a.example", 1, 1})->ttl, seconds(5));
}

}  // namespace
}  // namespace kestrune::nameshield
