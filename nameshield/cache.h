#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune::nameshield {

struct CacheKey {
  std::string name;  // lower case
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept;
};

struct CacheEntry {
  std::vector<std::uint8_t> response;  // with the transaction id of the client that caused it
  std::chrono::steady_clock::time_point stored_at;
  std::chrono::steady_clock::duration ttl{};
  std::uint64_t order = 0;  // store sequence number: the smallest is the oldest entry
};

// Readers take an immutable snapshot, holding the shard's lock only to copy its pointer; a
// writer copies, edits and swaps it in, retrying when another write came first. (Not
// std::atomic<std::shared_ptr>: libstdc++ 12 releases its internal lock in load() with relaxed
// order, so a reader's read of the pointer is not ordered before the next writer's store.) The key space is split into shards so that a
// write copies only one shard's map, which keeps a full cache's writes cheap, and each shard
// holds a bounded number of entries, dropping its oldest when full, so queries for random names
// cannot grow the forwarder without limit.
class DnsCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 10'000;

  explicit DnsCache(std::size_t capacity = kDefaultCapacity);
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  std::shared_ptr<const CacheEntry> find(const CacheKey& key) const;
  // Inserts or replaces the entry of `key`.
  void store(const CacheKey& key, std::vector<std::uint8_t> response, std::chrono::steady_clock::time_point stored_at,
             std::chrono::steady_clock::duration ttl);

  std::size_t size() const;
  std::size_t capacity() const noexcept { return shard_capacity_ * shards_.size(); }

 private:
  using Map = std::unordered_map<CacheKey, std::shared_ptr<const CacheEntry>, CacheKeyHash>;
  struct Shard {
    std::shared_ptr<const Map> snapshot() const {
      std::lock_guard lock(mutex);
      return current;
    }
    mutable std::mutex mutex;
    std::shared_ptr<const Map> current = std::make_shared<const Map>();
  };

  Shard& shard_for(const CacheKey& key) const;

  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t shard_capacity_;
  std::atomic<std::uint64_t> next_order_{0};
};

}  // namespace kestrune::nameshield
