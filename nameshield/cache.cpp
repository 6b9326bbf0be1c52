#include "nameshield/cache.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace kestrune::nameshield {

std::size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.name);
  return h ^ ((std::size_t{k.qtype} << 16 | k.qclass) * 0x9E3779B97F4A7C15ull);
}

namespace {

constexpr std::size_t kMaxShards = 64;
// Below this many entries per shard, sharding saves little copying and makes the eviction
// order coarser, so small caches stay one exact oldest-first map.
constexpr std::size_t kMinPerShard = 128;

std::size_t shard_count(std::size_t capacity) {
  return std::clamp<std::size_t>(std::bit_floor(std::max<std::size_t>(capacity / kMinPerShard, 1)), 1, kMaxShards);
}

}  // namespace

DnsCache::DnsCache(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  const std::size_t n = shard_count(capacity);
  // Rounding down keeps the whole cache within the requested bound.
  shard_capacity_ = std::max<std::size_t>(capacity / n, 1);
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
}

DnsCache::Shard& DnsCache::shard_for(const CacheKey& key) const {
  // The top bits pick the shard; the map buckets use the low bits of the same hash.
  const std::size_t h = CacheKeyHash{}(key);
  return *shards_[(h >> 40) & (shards_.size() - 1)];
}

std::shared_ptr<const CacheEntry> DnsCache::find(const CacheKey& key) const {
  const auto map = shard_for(key).snapshot();
  const auto it = map->find(key);
  if (it == map->end()) return nullptr;
  return it->second;
}

void DnsCache::store(const CacheKey& key, std::vector<std::uint8_t> response,
                     std::chrono::steady_clock::time_point stored_at, std::chrono::steady_clock::duration ttl) {
  auto entry = std::make_shared<CacheEntry>();
  entry->response = std::move(response);
  entry->stored_at = stored_at;
  entry->ttl = ttl;
  entry->order = next_order_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const CacheEntry> shared_entry = std::move(entry);

  Shard& shard = shard_for(key);
  auto current = shard.snapshot();
  for (;;) {
    auto next = std::make_shared<Map>(*current);
    auto [it, inserted] = next->insert_or_assign(key, shared_entry);
    if (inserted && next->size() > shard_capacity_) {
      auto oldest = next->end();
      for (auto i = next->begin(); i != next->end(); ++i) {
        if (i != it && (oldest == next->end() || i->second->order < oldest->second->order)) oldest = i;
      }
      next->erase(oldest);
    }
    std::shared_ptr<const Map> published = std::move(next);
    {
      std::lock_guard lock(shard.mutex);
      if (shard.current == current) {
        // The old map is released after the lock: its entries may be the last references.
        std::swap(shard.current, published);
        break;
      }
      current = shard.current;
    }
  }
}

std::size_t DnsCache::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) n += s->snapshot()->size();
  return n;
}

}  // namespace kestrune::nameshield
